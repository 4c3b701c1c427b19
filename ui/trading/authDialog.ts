// The listing authorisation dialog's behaviour: one listing call at a time, a status poll that
// arrives during a call runs once after it, polling every 3 s on 盼之 and 5 s elsewhere while a
// code waits or is being scanned, one read when the code expires, and closing on success.
import type { AccountListing, ListingAction } from './api'
import type { ListingAuth } from './listingAuth'
import { qrSecondsLeft } from './listingAuth'

const FINAL = new Set(['授权成功', '授权失败', '需人工处理'])
const BLOCKING = new Set(['重新发布', '重新提交账号密码', '人工处理'])

/** The blocking 盼之 step of a listing (done on the seller page), or "". */
export function blockingStep(l: Partial<AccountListing> | null | undefined): string {
  if (!l || l.channelId !== 'panzhi' || !l.externalId || l.withdrawnAt || l.syncStatus !== '待发布') return ''
  const step = String(l.publishStep ?? '')
  return BLOCKING.has(step) ? step : ''
}

/** The seller page of a blocking step, only for an https site address. */
export function sellerPageUrl(siteUrl: string | undefined, externalId: string): string {
  if (!siteUrl || !/^https:\/\//.test(siteUrl)) return ''
  return `${siteUrl.replace(/\/+$/, '')}/account/sellerDetails?goodsNo=${encodeURIComponent(externalId)}`
}

export interface AuthDialogDeps {
  channelId: string
  call: (action: ListingAction) => Promise<AccountListing>
  onChanged: () => void
  onSuccess: (auth: ListingAuth) => void
  now?: () => number
}

export class AuthDialogController {
  auth: ListingAuth | null
  step: string
  busy = false
  open = true
  private pending = false
  private timer: ReturnType<typeof setInterval> | null = null
  private expiryTimer: ReturnType<typeof setTimeout> | null = null

  constructor(
    listing: AccountListing,
    private deps: AuthDialogDeps,
  ) {
    this.auth = (listing.auth as ListingAuth | undefined) ?? null
    this.step = blockingStep(listing)
  }

  get intervalMs() {
    return this.deps.channelId === 'panzhi' ? 3000 : 5000
  }

  start() {
    this.timer = setInterval(() => {
      const s = this.auth?.status
      if (this.open && (s === '待扫码' || s === '授权中')) void this.run('auth-status')
    }, this.intervalMs)
    this.armExpiry()
  }

  close() {
    this.open = false
    if (this.timer) clearInterval(this.timer)
    if (this.expiryTimer) clearTimeout(this.expiryTimer)
    this.timer = this.expiryTimer = null
  }

  private armExpiry() {
    if (this.expiryTimer) clearTimeout(this.expiryTimer)
    this.expiryTimer = null
    const now = this.deps.now?.() ?? Date.now()
    const left = qrSecondsLeft(this.auth, now)
    if (this.auth?.status !== '待扫码' || !left) return
    this.expiryTimer = setTimeout(() => {
      if (this.open && this.auth?.status === '待扫码') void this.run('auth-status')
    }, left * 1000)
  }

  async run(action: ListingAction): Promise<void> {
    if (!this.open) return
    if (this.busy) {
      if (action === 'auth-status') this.pending = true
      return
    }
    this.busy = true
    const before = this.auth?.status
    try {
      const l = await this.deps.call(action)
      this.auth = (l.auth as ListingAuth | undefined) ?? this.auth
      this.step = blockingStep(l)
      const now = this.auth?.status
      if (now !== before && now && FINAL.has(now)) this.deps.onChanged()
      if (now !== before && now === '授权成功') {
        this.deps.onSuccess(this.auth!)
        this.close()
      }
      this.armExpiry()
    } catch {
      // the caller's toast reports it
    } finally {
      this.busy = false
    }
    if (this.pending) {
      this.pending = false
      if (this.open) await this.run('auth-status')
    }
  }
}
