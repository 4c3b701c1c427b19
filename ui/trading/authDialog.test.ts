import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { AccountListing } from './api'
import { AuthDialogController, blockingStep, sellerPageUrl } from './authDialog'

const T0 = Date.parse('2026-05-01T00:00:00Z')

function listing(channelId: string, auth: Record<string, unknown> | null, over: Partial<AccountListing> = {}): AccountListing {
  return { id: 'l1', channelId, externalId: '9', syncStatus: '待发布', publishStep: '授权上号', auth: auth ?? undefined, ...over }
}

function controller(channelId: string, auth: Record<string, unknown> | null, answers: Array<Record<string, unknown>>, delayMs = 0) {
  const calls: string[] = []
  const events: string[] = []
  const ctl = new AuthDialogController(listing(channelId, auth), {
    channelId,
    now: () => Date.now(),
    call: async (action) => {
      calls.push(action)
      if (delayMs) await new Promise((r) => setTimeout(r, delayMs))
      const next = answers.shift() ?? auth
      return listing(channelId, next)
    },
    onChanged: () => events.push('changed'),
    onSuccess: () => events.push('success'),
  })
  return { ctl, calls, events }
}

describe('listing authorisation dialog', () => {
  beforeEach(() => {
    vi.useFakeTimers()
    vi.setSystemTime(T0)
  })
  afterEach(() => vi.useRealTimers())

  const waiting = { status: '待扫码', qrExpiresAt: new Date(T0 + 60_000).toISOString() }

  it.each([
    ['panzhi', 3000],
    ['pangxie', 5000],
  ])('polls %s every %i ms while a code waits', async (channel, ms) => {
    const { ctl, calls } = controller(channel, waiting, [])
    ctl.start()
    await vi.advanceTimersByTimeAsync(ms - 1)
    expect(calls).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(calls).toEqual(['auth-status'])
    ctl.close()
  })

  it('runs one pending poll after a busy call and drops other requests', async () => {
    const { ctl, calls } = controller('panzhi', waiting, [], 1000)
    void ctl.run('auth-restart')
    void ctl.run('auth-status')
    void ctl.run('auth-status')
    void ctl.run('auth')
    await vi.advanceTimersByTimeAsync(2100)
    expect(calls).toEqual(['auth-restart', 'auth-status'])
    ctl.close()
  })

  it('reads once when the code expires and closes on success', async () => {
    const soon = { status: '待扫码', qrExpiresAt: new Date(T0 + 2000).toISOString() }
    const { ctl, calls, events } = controller('pangxie', soon, [{ status: '授权成功', message: '验号通过' }])
    ctl.start()
    await vi.advanceTimersByTimeAsync(2000)
    expect(calls).toEqual(['auth-status'])
    expect(events).toEqual(['changed', 'success'])
    expect(ctl.open).toBe(false)
    await vi.advanceTimersByTimeAsync(20_000)
    expect(calls).toHaveLength(1)
  })

  it('knows the blocking 盼之 steps and their seller page', () => {
    expect(blockingStep(listing('panzhi', null, { publishStep: '重新提交账号密码' }))).toBe('重新提交账号密码')
    expect(blockingStep(listing('panzhi', null, { publishStep: '授权上号' }))).toBe('')
    expect(blockingStep(listing('pangxie', null, { publishStep: '人工处理' }))).toBe('')
    expect(sellerPageUrl('https://pz.example/', 'a b')).toBe('https://pz.example/account/sellerDetails?goodsNo=a%20b')
    expect(sellerPageUrl('http://pz.example', '1')).toBe('')
    expect(sellerPageUrl(undefined, '1')).toBe('')
  })
})
