// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { h } from 'vue'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn() } }))

import { configureKit } from '../lib/bridge'
import ListPage from '../components/ListPage.vue'
import FormDialog from '../components/FormDialog.vue'
import type { BusinessFormField } from '../logic/form'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

afterEach(() => {
  document.body.innerHTML = ''
})

const rows = (from: number, count: number) => Array.from({ length: count }, (_, i) => ({ id: `r${from + i}`, name: `行${from + i}` }))

describe('ListPage', () => {
  it('asks the service page by page with the fixed query, goes back to page 1 when it changes, and reloads on demand', async () => {
    const load = vi.fn(async (q: Record<string, unknown>) => ({ items: rows((Number(q.page) - 1) * 20, 2), total: 45 }))
    const w = mount(ListPage, {
      props: {
        title: '列表',
        load,
        query: { type: 'a' },
        columns: [{ key: 'name', title: '名称' }],
        rowKey: (r: any) => r.id,
        label: '甲列表',
      },
      slots: { 'cell-name': ({ row }: any) => h('b', row.name) },
    })
    await flushPromises()
    expect(load).toHaveBeenLastCalledWith({ type: 'a', page: 1, pageSize: 20 })
    expect(w.get('table').attributes('aria-label')).toBe('甲列表')
    expect(w.findAll('tbody b').map((b) => b.text())).toEqual(['行0', '行1'])
    expect(w.text()).toContain('共45条')

    await w.get('[aria-label="下一页"]').trigger('click')
    await flushPromises()
    expect(load).toHaveBeenLastCalledWith({ type: 'a', page: 2, pageSize: 20 })

    await w.setProps({ query: { type: 'b' } })
    await flushPromises()
    expect(load).toHaveBeenLastCalledWith({ type: 'b', page: 1, pageSize: 20 })

    const calls = load.mock.calls.length
    await (w.vm as unknown as { reload: () => Promise<void> }).reload()
    expect(load).toHaveBeenCalledTimes(calls + 1)
  })

  it('shows placeholder rows while loading, the empty text, and the error state with retry when the call fails', async () => {
    const showApiError = vi.fn()
    configureKit({ showApiError })
    const load = vi
      .fn()
      .mockResolvedValueOnce({ items: [], total: 0 })
      .mockRejectedValueOnce(new Error('服务不可用'))
      .mockResolvedValue({ items: rows(0, 1), total: 1 })
    const w = mount(ListPage, {
      props: { title: '列表', load, columns: [{ key: 'name', title: '名称' }], rowKey: (r: any) => r.id, emptyText: '暂无配置' },
    })
    expect(w.find('[data-status=loading] [role=status]').exists()).toBe(true)
    await flushPromises()
    expect(w.get('[data-status=empty]').text()).toBe('暂无配置')
    await (w.vm as unknown as { reload: () => Promise<void> }).reload()
    await flushPromises()
    expect(w.find('[data-status=error]').exists()).toBe(true)
    expect(showApiError).toHaveBeenCalledTimes(1)
    await w.get('[data-status=error] button').trigger('click')
    await flushPromises()
    expect(w.text()).toContain('行0')
  })
})

describe('FormDialog', () => {
  const fields: BusinessFormField[] = [
    { name: 'code', label: '标识', required: true },
    { name: 'label', label: '名称', maxLength: 4, capped: true },
  ]
  const input = (name: string) => document.querySelector<HTMLInputElement>(`[data-field="${name}"] input`)!
  const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!
  async function type(name: string, value: string) {
    input(name).value = value
    input(name).dispatchEvent(new Event('input'))
    await flushPromises()
  }

  it('validates first, keeps the dialog and its values after a failed save, closes and emits saved after a good one', async () => {
    const showApiError = vi.fn()
    configureKit({ showApiError })
    const save = vi.fn().mockRejectedValueOnce(new Error('标识已存在')).mockResolvedValue(undefined)
    const w = mount(FormDialog, {
      props: { title: '新增', fields, save, visible: true, 'onUpdate:visible': (v: boolean) => w.setProps({ visible: v }) },
      attachTo: document.body,
    })
    await flushPromises()
    expect(input('label').getAttribute('maxlength')).toBe('4')

    button('保存').click()
    await flushPromises()
    expect(save).not.toHaveBeenCalled()
    expect(document.body.textContent).toContain('请填写标识')

    await type('code', 'a1')
    await type('label', '甲乙')
    button('保存').click()
    await flushPromises()
    expect(save).toHaveBeenLastCalledWith({ code: 'a1', label: '甲乙' })
    expect(showApiError).toHaveBeenCalledWith(expect.objectContaining({ message: '标识已存在' }))
    expect(w.props('visible')).toBe(true)
    expect(input('code').value).toBe('a1')

    button('保存').click()
    await flushPromises()
    expect(w.props('visible')).toBe(false)
    expect(w.emitted('saved')).toEqual([[{ code: 'a1', label: '甲乙' }]])
  })

  it('builds the form anew on each opening, from the initial values', async () => {
    const w = mount(FormDialog, {
      props: { title: '编辑', fields, initial: { code: 'x', label: '原名' }, save: vi.fn(), visible: true },
      attachTo: document.body,
    })
    await flushPromises()
    await type('label', '改了')
    await w.setProps({ visible: false })
    await flushPromises()
    expect(document.querySelector('[data-field="label"]')).toBeNull()
    await w.setProps({ visible: true })
    await flushPromises()
    expect(input('label').value).toBe('原名')
  })
})
