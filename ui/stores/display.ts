// The display rules every store list shares: titles, identity words, the
// connection dot and the short pricing text of a card.
import type { ChannelAccount, ConnectionStatus, StoreDistribution } from './api'

type Named = Pick<ChannelAccount, 'storeName' | 'notes' | 'channelName'> & Partial<Pick<ChannelAccount, 'externalUserId'>>

const filled = (s: string | undefined | null) => (s ?? '').trim()

/** Cards and the login guide: store name, else notes, else the platform name. */
export function storeTitle(s: Named): string {
  return filled(s.storeName) || filled(s.notes) || s.channelName
}

/** Pickers: store name, else notes, else the platform user id, else the platform name. */
export function storePickerName(s: Named): string {
  return filled(s.storeName) || filled(s.notes) || filled(s.externalUserId) || s.channelName
}

/** Confirmations and toasts of enabling, disabling and deleting: notes, else the platform name. */
export function storeMessageName(s: Pick<ChannelAccount, 'notes' | 'channelName'>): string {
  return filled(s.notes) || s.channelName
}

/** "个人"; "商家" on cards and in the dialog, "企业" in pickers. */
export function identityWord(type: string, where: 'card' | 'picker' = 'card'): string {
  if (type === 'personal') return '个人'
  return where === 'picker' ? '企业' : '商家'
}

export type DotTone = 'grey' | 'green' | 'purple' | 'yellow' | 'pink'

const STATES: Record<ConnectionStatus, { text: string; tone: DotTone }> = {
  verified: { text: '已登录', tone: 'green' },
  connecting: { text: '登录中', tone: 'purple' },
  unverified: { text: '未登录', tone: 'yellow' },
  expired: { text: '登录已失效', tone: 'pink' },
}

/** The connection word and dot of a store card. */
export function connectionDisplay(s: Pick<ChannelAccount, 'enabled' | 'channelEnabled' | 'connectionStatus'>): {
  text: string
  tone: DotTone
} {
  if (!s.channelEnabled) return { text: '已停用 · 平台已停用', tone: 'grey' }
  if (!s.enabled) return { text: '已停用', tone: 'grey' }
  return STATES[s.connectionStatus] ?? STATES.unverified
}

/** "去登录" shows for a usable store that is not signed in. */
export function needsLogin(s: Pick<ChannelAccount, 'enabled' | 'channelEnabled' | 'connectionStatus'>): boolean {
  return s.enabled && s.channelEnabled && (s.connectionStatus === 'unverified' || s.connectionStatus === 'expired')
}

function markupText(markup: string): string {
  const t = filled(markup)
  const n = Number(t)
  if (!t || !Number.isFinite(n) || n === 0) return ''
  return n > 0 ? `+${t}` : t
}

/** "报价 ×100% +12.5 每 7 天翻新"; "未设置分发" without settings. */
export function pricingText(d: StoreDistribution | undefined | null): string {
  if (!d) return '未设置分发'
  const parts = [`报价 ×${d.ratio}%`]
  const m = markupText(d.markup)
  if (m) parts.push(m)
  if (d.renovateEnabled) parts.push(`每 ${d.renovateAfterDays} 天翻新`)
  return parts.join(' ')
}

export const DEFAULT_DISTRIBUTION: StoreDistribution = {
  ratio: 100,
  markup: '0.00',
  priceRanges: [],
  listDelayMinutes: 0,
  intervalSeconds: 3,
  pushEnabled: true,
  renovateEnabled: false,
  renovateAfterDays: 7,
  renovateDailyLimit: 100,
  renovateGameIds: [],
  renovateWindows: [{ start: '09:00', end: '22:00' }],
}

/** The defaults overlaid with the store's own settings (a fresh copy). */
export function distributionOf(d: Partial<StoreDistribution> | undefined | null): StoreDistribution {
  const base = { ...DEFAULT_DISTRIBUTION, ...(d ?? {}) }
  return {
    ...base,
    priceRanges: base.priceRanges.map((r) => ({ ...r })),
    renovateGameIds: [...base.renovateGameIds],
    renovateWindows: (base.renovateWindows.length ? base.renovateWindows : DEFAULT_DISTRIBUTION.renovateWindows).map((w) => ({ ...w })),
  }
}

/** A new renovation window: ends "23:00", starts at the previous end when earlier than "23:00", else "00:00". */
export function nextWindow(previous: { end: string } | undefined): { start: string; end: string } {
  const start = previous && previous.end < '23:00' ? previous.end : '00:00'
  return { start, end: '23:00' }
}

/** A new price range: min = the previous range's max (else "0"), no max, ratio 100, markup "0". */
export function nextRange(previous: { max: string } | undefined) {
  return { min: filled(previous?.max) || '0', max: '', ratio: 100, markup: '0' }
}

/** Groups of stores by platform: the enabled platforms' order, then unknown platforms in order of first appearance. */
export function groupStores<T extends Pick<ChannelAccount, 'channelCode' | 'channelName'>>(
  platforms: { code: string; name: string; iconUrl?: string; enabled: boolean }[],
  stores: T[],
): { code: string; name: string; iconUrl: string; items: T[] }[] {
  const groups = platforms.filter((p) => p.enabled).map((p) => ({ code: p.code, name: p.name, iconUrl: p.iconUrl ?? '', items: [] as T[] }))
  for (const s of stores) {
    let g = groups.find((x) => x.code === s.channelCode)
    if (!g) {
      g = { code: s.channelCode, name: s.channelName, iconUrl: '', items: [] }
      groups.push(g)
    }
    g.items.push(s)
  }
  return groups.filter((g) => g.items.length > 0)
}
