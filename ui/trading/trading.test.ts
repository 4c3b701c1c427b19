import { describe, expect, it } from 'vitest'
import {
  canShowListingAuth,
  countdownText,
  isPendingReview,
  isPublishScanListing,
  isPublishWatchTimeout,
  listingAuthButtonText,
  listingNeedsAuth,
  minutesSecondsText,
  qrSecondsLeft,
  scheduleTimeText,
  type ListingForAuth,
} from './index'
import { failureRequestText } from './failures'

describe('schedule texts', () => {
  const now = new Date(2026, 11, 17, 10, 0, 0).getTime()
  it('counts down in days, hours or minutes, rounding minutes up', () => {
    const cases: Array<[number | string | null, string]> = [
      [now + 90 * 60_000, '还有 1 小时 30 分'],
      [now + 30_000, '还有 1 分'],
      [now + 59 * 60_000 + 1, '还有 1 小时 0 分'],
      [now + (2 * 1440 + 3 * 60 + 5) * 60_000, '还有 2 天 3 小时'],
      [now - 1, '已到点，等待执行'],
      [now, '已到点，等待执行'],
      ['not a time', ''],
      [null, ''],
    ]
    for (const [time, want] of cases) expect(countdownText(time, now), String(time)).toBe(want)
  })
  it('writes the year only when it is not the current one', () => {
    expect(scheduleTimeText(new Date(2026, 2, 5, 8, 7), now)).toBe('03-05 08:07')
    expect(scheduleTimeText(new Date(2027, 0, 2, 23, 59), now)).toBe('2027-01-02 23:59')
    expect(scheduleTimeText('garbage', now)).toBe('')
  })
})

describe('listing authorisation decisions', () => {
  const now = Date.parse('2026-12-17T10:00:00.000Z')
  const scan: ListingForAuth = { channelId: 'pangxie', auth: { kind: 'publish', status: '待扫码' } }
  it('recognises a publish-by-scan and labels its button', () => {
    expect(isPublishScanListing(scan)).toBe(true)
    expect(listingAuthButtonText(scan)).toBe('去扫码')
    expect(isPublishScanListing({ ...scan, externalId: '1' })).toBe(false)
    expect(isPublishScanListing({ ...scan, withdrawnAt: '2026-12-17T00:00:00Z' })).toBe(false)
    expect(isPublishScanListing({ ...scan, channelId: 'panzhi' })).toBe(false)
    expect(listingAuthButtonText({ channelId: 'panzhi', externalId: '8' })).toBe('去授权')
  })
  it('tells which listings need an authorisation', () => {
    const cases: Array<[ListingForAuth, boolean]> = [
      [scan, true],
      [{ channelId: 'pangxie', syncStatus: '待审核' }, false], // no product
      [{ channelId: 'pangxie', externalId: '1', syncStatus: '待审核' }, true],
      [{ channelId: 'pangxie', externalId: '1', syncStatus: '待审核', withdrawnAt: 'x' }, false],
      [{ channelId: 'pangxie', externalId: '1', syncStatus: '上架中' }, false],
      [{ channelId: 'panzhi', externalId: '8', syncStatus: '待发布', publishStep: '授权上号' }, true],
      [{ channelId: 'panzhi', externalId: '8', syncStatus: '待发布', publishStep: '平台处理中' }, false],
      [{ channelId: 'other', externalId: '8', syncStatus: '待审核' }, false],
    ]
    for (const [l, want] of cases) expect(listingNeedsAuth(l), JSON.stringify(l)).toBe(want)
  })
  it('shows the authorisation button by the platform’s say and the last success', () => {
    const px = (extra: Partial<ListingForAuth>): ListingForAuth => ({
      channelId: 'pangxie',
      externalId: '1',
      syncStatus: '待审核',
      ...extra,
    })
    const ok = (minutesAgo: number) => ({ status: '授权成功', updatedAt: new Date(now - minutesAgo * 60_000).toISOString() })
    const cases: Array<[string, ListingForAuth, boolean]> = [
      ['scan waiting', scan, true],
      ['scan running', { ...scan, auth: { kind: 'publish', status: '授权中' } }, true],
      ['scan failed', { ...scan, auth: { kind: 'publish', status: '授权失败' } }, false],
      ['panzhi step', { channelId: 'panzhi', externalId: '8', syncStatus: '待发布', publishStep: '授权上号' }, true],
      ['platform says no', px({ platformCanAuth: false }), false],
      ['platform says yes', px({ platformCanAuth: true }), true],
      ['success, no sync since', px({ platformCanAuth: true, auth: ok(30), lastSyncAt: new Date(now - 40 * 60_000).toISOString() }), false],
      ['success, synced since but fresh', px({ platformCanAuth: true, auth: ok(5), lastSyncAt: new Date(now).toISOString() }), false],
      ['success, synced since and old', px({ platformCanAuth: true, auth: ok(30), lastSyncAt: new Date(now).toISOString() }), true],
      ['no say, not yet succeeded', px({ auth: { status: '授权失败' } }), true],
      ['no say, succeeded', px({ auth: ok(60) }), false],
      ['no need', px({ syncStatus: '上架中', platformCanAuth: true }), false],
    ]
    for (const [name, l, want] of cases) expect(canShowListingAuth(l, now), name).toBe(want)
  })
  it('counts the code’s seconds and writes them as m:ss', () => {
    expect(qrSecondsLeft({ status: '待扫码', qrExpiresAt: new Date(now + 61_500).toISOString() }, now)).toBe(62)
    expect(qrSecondsLeft({ status: '待扫码', qrExpiresAt: new Date(now - 1000).toISOString() }, now)).toBe(0)
    expect(qrSecondsLeft({ status: '授权中', qrExpiresAt: new Date(now + 60_000).toISOString() }, now)).toBe(0)
    expect(minutesSecondsText(62)).toBe('1:02')
    expect(minutesSecondsText(0)).toBe('0:00')
  })
  it('reads pending reviews and timed-out publication checks', () => {
    expect(isPendingReview({ syncStatus: '待审核' })).toBe(true)
    expect(isPendingReview({ syncStatus: '待审核', publishStep: '授权上号' })).toBe(false)
    expect(isPendingReview({ syncStatus: '待审核', withdrawnAt: 'x' })).toBe(false)
    expect(isPendingReview(null)).toBe(false)
    expect(isPublishWatchTimeout({ publishWatch: { status: '查询超时' } })).toBe(true)
    expect(isPublishWatchTimeout({ publishWatch: { status: '查询超时' }, withdrawnAt: 'x' })).toBe(false)
    expect(isPublishWatchTimeout({ publishWatch: { status: '查询中' } })).toBe(false)
  })
})

describe('failure texts', () => {
  it('names the request and the answer’s status, or its absence', () => {
    expect(failureRequestText({ request: 'POST /goods/offline', httpStatus: 502 })).toBe('POST /goods/offline · HTTP 502')
    expect(failureRequestText({ request: 'POST /goods/offline' })).toBe('POST /goods/offline · 未收到平台响应')
    expect(failureRequestText({ request: '' })).toBe('')
  })
})
