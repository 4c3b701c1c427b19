// Decisions about a listing's platform review and authorisation, shared by the listing panel and the
// task center: whether it waits for review, needs a scan or an authorisation, and the QR countdown.

export interface ListingAuth {
  kind?: string
  status?: string
  qrCode?: string
  qrPlatform?: string
  qrExpiresAt?: string
  message?: string
  updatedAt?: string
}

export interface ListingForAuth {
  channelId?: string
  externalId?: string
  withdrawnAt?: string | null
  syncStatus?: string
  publishStep?: string
  publishWatch?: { status?: string; message?: string } | null
  platformCanAuth?: boolean | null
  lastSyncAt?: string | null
  auth?: ListingAuth | null
}

/** What the task center shows for a listing waiting for the platform's review. */
export const PENDING_REVIEW_TEXT = '待平台审核'

const withdrawn = (l: ListingForAuth) => Boolean(l.withdrawnAt)

export function isPublishScanListing(l: ListingForAuth | null | undefined): boolean {
  return Boolean(l && l.channelId === 'pangxie' && !l.externalId && !withdrawn(l) && l.auth?.kind === 'publish')
}

export function listingAuthButtonText(l: ListingForAuth | null | undefined): '去扫码' | '去授权' {
  return isPublishScanListing(l) ? '去扫码' : '去授权'
}

export function listingNeedsAuth(l: ListingForAuth | null | undefined): boolean {
  if (!l) return false
  if (isPublishScanListing(l)) return true
  if (!l.externalId || withdrawn(l)) return false
  if (l.channelId === 'panzhi') return l.syncStatus === '待发布' && l.publishStep !== '平台处理中'
  if (l.channelId === 'pangxie') return l.syncStatus === '待审核'
  return false
}

export function canShowListingAuth(l: ListingForAuth | null | undefined, now: number): boolean {
  if (!l || !listingNeedsAuth(l)) return false
  const status = l.auth?.status
  if (isPublishScanListing(l)) return status === '待扫码' || status === '授权中'
  const succeeded = status === '授权成功'
  if (l.channelId === 'panzhi' && l.publishStep === '授权上号' && !succeeded) return true
  if (typeof l.platformCanAuth === 'boolean') {
    if (!l.platformCanAuth) return false
    if (!succeeded) return true
    const updated = l.auth?.updatedAt ?? ''
    const notSyncedSince = (l.lastSyncAt ?? '') <= updated
    const fresh = now - Date.parse(updated) < 600_000
    return !(notSyncedSince || fresh)
  }
  return !succeeded
}

/** Whole seconds left on a code waiting for its scan (rounded up, never below 0); 0 otherwise. */
export function qrSecondsLeft(auth: ListingAuth | null | undefined, now: number): number {
  if (!auth || auth.status !== '待扫码' || !auth.qrExpiresAt) return 0
  const at = Date.parse(auth.qrExpiresAt)
  if (Number.isNaN(at)) return 0
  return Math.max(0, Math.ceil((at - now) / 1000))
}

/** "m:ss". */
export function minutesSecondsText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds))
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`
}

export function isPublishWatchTimeout(l: ListingForAuth | null | undefined, _now?: number): boolean {
  return Boolean(l && !withdrawn(l) && l.publishWatch?.status === '查询超时')
}

export function isPendingReview(l: ListingForAuth | null | undefined): boolean {
  return Boolean(l && !withdrawn(l) && !l.publishStep && l.syncStatus === '待审核')
}

/** Restarts the follow-up of a publication whose result did not come in time, and says how it went. */
export async function recheckListingPublish(accountId: string, listingId: string): Promise<void> {
  const [{ runWithToast }, { toast }, { runListingActionApi }] = await Promise.all([
    import('@/core'),
    import('vue-sonner'),
    import('./api'),
  ])
  await runWithToast(async () => {
    const l = await runListingActionApi(accountId, listingId, 'publish-recheck')
    const watch = (l.publishWatch as { status?: string } | undefined)?.status
    if (watch === '查询中') toast.info('平台仍在处理中，已重新开始自动查询')
    else if (watch === '查询超时') toast.warning('平台仍在处理中，请稍后再查')
    else toast.success(`平台状态：${(l.publishStep as string) || l.syncStatus || ''}`)
  })
}
