// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises } from '@vue/test-utils'

const kit = vi.hoisted(() => ({ confirm: vi.fn(), close: vi.fn(), load: vi.fn() }))
vi.mock('@/kit', () => ({
  configureKit: vi.fn(),
  setPageActivityKey: vi.fn(),
  setDialogAppContext: vi.fn(),
  loadDialog: kit.load,
}))

import { lazyConfirmService } from './startup'

afterEach(() => vi.clearAllMocks())

describe('confirmation dialog loaded on first use', () => {
  it('opens the kit dialog once loaded; a close before that cancels without opening it', async () => {
    kit.confirm.mockReturnValue({ close: kit.close })
    kit.load.mockResolvedValue({ confirm: kit.confirm })
    const onCancel = vi.fn()

    const handle = lazyConfirmService.confirm({ title: '确认删除', onCancel })
    await flushPromises()
    expect(kit.confirm).toHaveBeenCalledWith(expect.objectContaining({ title: '确认删除' }))
    handle.close()
    expect(kit.close).toHaveBeenCalledTimes(1)

    const early = lazyConfirmService.confirm({ title: '放弃未保存的修改？', onCancel })
    early.close()
    early.close()
    await flushPromises()
    expect(onCancel).toHaveBeenCalledTimes(1)
    expect(kit.confirm).toHaveBeenCalledTimes(1)
  })

  it('cancels when the dialog cannot be loaded', async () => {
    kit.load.mockRejectedValue(new Error('chunk failed'))
    const onCancel = vi.fn()
    lazyConfirmService.confirm({ title: 'x', onCancel })
    await flushPromises()
    expect(onCancel).toHaveBeenCalledTimes(1)
  })
})
