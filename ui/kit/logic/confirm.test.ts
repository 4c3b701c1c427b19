import { describe, expect, it, vi } from 'vitest'
import { confirmLabel, confirmTone, useConfirmState } from './confirm'

describe('confirmation states', () => {
  it('confirms, fails back to open, and ignores cancel while confirming', async () => {
    let fail = true
    const onError = vi.fn()
    const onCancel = vi.fn()
    const closed = vi.fn()
    const s = useConfirmState(
      {
        onConfirm: async () => {
          if (fail) throw new Error('no')
        },
        onError,
        onCancel,
      },
      vi.fn(),
      closed,
    )
    const p = s.confirm()
    expect(s.phase.value).toBe('confirming')
    s.cancel()
    expect(onCancel).not.toHaveBeenCalled()
    await p
    expect(s.phase.value).toBe('open')
    expect(onError).toHaveBeenCalledTimes(1)
    fail = false
    await s.confirm()
    expect(s.phase.value).toBe('closed')
    expect(closed).toHaveBeenCalledTimes(1)
  })

  it('falls back to the default error report and gates on the acknowledgement', async () => {
    const fallback = vi.fn()
    const s = useConfirmState({ acknowledgement: '我已了解', onConfirm: () => Promise.reject(new Error('x')) }, fallback, vi.fn())
    expect(s.canConfirm.value).toBe(false)
    await s.confirm()
    expect(fallback).not.toHaveBeenCalled()
    s.acknowledged.value = true
    await s.confirm()
    expect(fallback).toHaveBeenCalledTimes(1)
    s.acknowledged.value = false
    expect(s.canConfirm.value).toBe(false)
  })

  it('tone and label defaults; confirmText as a function is read each time', () => {
    expect(confirmTone({ destructive: true })).toBe('danger')
    expect(confirmTone({})).toBe('info')
    let n = 0
    const o = { confirmText: () => `删除 ${++n}` }
    expect(confirmLabel(o)).toBe('删除 1')
    expect(confirmLabel(o)).toBe('删除 2')
    expect(confirmLabel({})).toBe('确认')
  })
})
