import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { useMinimumSpin } from './frame'
import { takesPaste } from './dropZone'

describe('refresh spinner', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a 50 ms load spins for 400 ms; a 1 s load stops at once', async () => {
    const loading = ref(true)
    const { spinning } = effectScope().run(() => useMinimumSpin(loading))!
    vi.advanceTimersByTime(50)
    loading.value = false
    await nextTick()
    vi.advanceTimersByTime(349)
    expect(spinning.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(spinning.value).toBe(false)

    loading.value = true
    await nextTick()
    vi.advanceTimersByTime(1000)
    loading.value = false
    await nextTick()
    expect(spinning.value).toBe(false)
  })
})

describe('drop zone paste policy', () => {
  const base = { hasTarget: true, enabled: true, alreadyHandled: false, pasteAnywhere: false, pointerOver: false, focusInside: false }
  it.each([
    [{}, false],
    [{ pointerOver: true }, true],
    [{ focusInside: true }, true],
    [{ pasteAnywhere: true }, true],
    [{ pasteAnywhere: true, alreadyHandled: true }, false],
    [{ pointerOver: true, enabled: false }, false],
    [{ pointerOver: true, hasTarget: false }, false],
  ])('%j → %s', (patch, taken) => {
    expect(takesPaste({ ...base, ...patch })).toBe(taken)
  })
})
