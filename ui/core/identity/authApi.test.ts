import { afterEach, describe, expect, it, vi } from 'vitest'

const client = vi.hoisted(() => ({ get: vi.fn() }))
vi.mock('../api/client', async (original) => ({ ...(await original<object>()), apiClient: client }))

import { EARLY_STATUS_MAX_AGE_MS, authStatusConfirmed, authStatusSettled, getAuthStatusApi, prefetchAuthStatus } from './authApi'

afterEach(() => {
  void getAuthStatusApi() // drops a probe left over by a test
  client.get.mockReset()
  vi.useRealTimers()
})

describe('sign-in probe started at start-up', () => {
  it("stands in for the page's first probe only; later probes and probes with options ask again", async () => {
    client.get.mockResolvedValueOnce({ early: true }).mockResolvedValue({ early: false })
    prefetchAuthStatus()
    prefetchAuthStatus()
    expect(client.get).toHaveBeenCalledTimes(1)
    await expect(getAuthStatusApi()).resolves.toEqual({ early: true })
    await expect(getAuthStatusApi()).resolves.toEqual({ early: false })
    expect(client.get).toHaveBeenCalledTimes(2)

    prefetchAuthStatus()
    await getAuthStatusApi({ ignoreToast: true })
    expect(client.get).toHaveBeenLastCalledWith('/auth/status', { ignoreToast: true })
    await getAuthStatusApi()
    expect(client.get).toHaveBeenCalledTimes(5)
  })

  it('hands a failure to the page without an unhandled rejection, and is not used once stale', async () => {
    client.get.mockRejectedValueOnce(new Error('down')).mockResolvedValue({ ok: true })
    prefetchAuthStatus()
    await new Promise((done) => setTimeout(done, 0))
    await expect(getAuthStatusApi()).rejects.toThrow('down')

    vi.useFakeTimers()
    prefetchAuthStatus()
    vi.advanceTimersByTime(EARLY_STATUS_MAX_AGE_MS + 1)
    await expect(getAuthStatusApi()).resolves.toEqual({ ok: true })
    expect(client.get).toHaveBeenCalledTimes(3)
  })

  it('confirms the service only after a successful answer that has not been taken or gone stale', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    let answer!: (value: unknown) => void
    client.get
      .mockReturnValueOnce(new Promise((done) => (answer = done)))
      .mockResolvedValueOnce({ ok: true })
      .mockRejectedValueOnce(new Error('down'))
    expect(authStatusConfirmed()).toBe(false)
    prefetchAuthStatus()
    expect(authStatusConfirmed()).toBe(false)
    answer({ ok: true })
    await Promise.resolve()
    expect(authStatusConfirmed()).toBe(true)
    vi.setSystemTime(Date.now() + EARLY_STATUS_MAX_AGE_MS + 1)
    expect(authStatusConfirmed()).toBe(false)
    await getAuthStatusApi()

    prefetchAuthStatus()
    await new Promise((done) => setTimeout(done, 0))
    expect(authStatusConfirmed()).toBe(false)
  })

  it('lets the start wait for the probe only until it answers, and not longer than asked', async () => {
    vi.useFakeTimers()
    const done = vi.fn()
    await authStatusSettled(300).then(done) // no probe: at once
    expect(done).toHaveBeenCalledTimes(1)

    const answers: Array<(value: unknown) => void> = []
    const failures: Array<(error: unknown) => void> = []
    client.get.mockImplementation(() => new Promise((ok, fail) => (answers.push(ok), failures.push(fail))))
    prefetchAuthStatus()
    void authStatusSettled(300).then(done)
    await vi.advanceTimersByTimeAsync(100)
    expect(done).toHaveBeenCalledTimes(1)
    failures[0](new Error('down'))
    await vi.advanceTimersByTimeAsync(0)
    expect(done).toHaveBeenCalledTimes(2)
    await getAuthStatusApi().catch(() => {})

    prefetchAuthStatus()
    void authStatusSettled(300).then(done)
    await vi.advanceTimersByTimeAsync(299)
    expect(done).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(1)
    expect(done).toHaveBeenCalledTimes(3)
    answers[1]({ ok: true })
  })
})
