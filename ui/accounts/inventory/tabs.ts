// The inventory page's tabs, the `statuses` parameter, how a tab reads its stored filters and
// which tab a link's filters belong to.
import { INVENTORY_TAB_LABELS, type InventoryTab } from '@/core'
import { LIST_STATUS_WORDS } from '../types'

export type FlatFilters = Record<string, string>

export type TabKey = InventoryTab

export interface AccountTab {
  key: TabKey
  label: string
  permission?: string
  defaultSort?: string
  statuses: readonly string[]
}

/** Every word of the status strip, in strip order (flow words, then 问题号 and 作废号). */
export const ALL_STATUSES: readonly string[] = LIST_STATUS_WORDS
export const DEFAULT_STATUSES: readonly string[] = ['待上架', '已上架', '出售中']

export const ACCOUNT_TABS: readonly AccountTab[] = [
  {
    key: 'recovery',
    label: INVENTORY_TAB_LABELS.recovery,
    permission: 'account.recovery-view',
    defaultSort: 'acquiredAt',
    statuses: ALL_STATUSES,
  },
  { key: 'manage', label: INVENTORY_TAB_LABELS.manage, statuses: ['待上架', '已上架'] },
  { key: 'sales', label: INVENTORY_TAB_LABELS.sales, permission: 'account.sales-view', statuses: [] },
  { key: 'after-sale', label: INVENTORY_TAB_LABELS['after-sale'], permission: 'account.after-sale-view', statuses: [] },
]

export function tabOf(key: string | null | undefined): AccountTab {
  return ACCOUNT_TABS.find((t) => t.key === key) ?? ACCOUNT_TABS[1]
}

export function normaliseTab(key: unknown): TabKey {
  return tabOf(typeof key === 'string' ? key : undefined).key
}

/** The tabs the user may see; the current tab falls back to `manage`, else the first shown. */
export function shownTabs(can: (key: string) => boolean): AccountTab[] {
  return ACCOUNT_TABS.filter((t) => !t.permission || can(t.permission))
}
export function fallbackTab(current: TabKey, shown: readonly AccountTab[]): TabKey {
  if (shown.some((t) => t.key === current)) return current
  if (shown.some((t) => t.key === 'manage')) return 'manage'
  return shown[0]?.key ?? 'manage'
}

/* ---------- the `statuses` codec ---------- */

export function decodeStatuses(text: string | null | undefined): string[] {
  if (text === 'all') return [...ALL_STATUSES]
  if (text === 'none') return []
  if (!text) return [...DEFAULT_STATUSES]
  const named = new Set(text.split(','))
  return ALL_STATUSES.filter((s) => named.has(s))
}

export function encodeStatuses(list: readonly string[]): string {
  const chosen = new Set(list)
  const ordered = ALL_STATUSES.filter((s) => chosen.has(s))
  if (ordered.length === ALL_STATUSES.length) return 'all'
  if (ordered.length === 0) return 'none'
  return ordered.join(',')
}

/* ---------- a tab's view of its stored filters ---------- */

export function readTabFilters(stored: FlatFilters, tabKey: TabKey): FlatFilters {
  const tab = tabOf(tabKey)
  const out: FlatFilters = { ...stored }
  const settle = out.recoverySettleStatus
  delete out.afterSale
  delete out.recoverySettleStatus
  delete out.view
  if (tab.key === 'recovery') {
    if (settle) out.recoverySettleStatus = settle
    out.view = 'recovery'
  }
  if (!out.sortBy && tab.defaultSort) out.sortBy = tab.defaultSort
  if (tab.statuses.length === 0) {
    delete out.status
    delete out.statuses
    return out
  }
  if (out.status && !out.statuses && tab.statuses.includes(out.status)) return out
  delete out.status
  // Nothing stored means the whole tab (the recovery tab then asks for "all").
  const kept = out.statuses ? decodeStatuses(out.statuses).filter((s) => tab.statuses.includes(s)) : []
  out.statuses = encodeStatuses(kept.length ? kept : tab.statuses)
  return out
}

/** Statuses the strip shows as checked for a tab's filters. */
export function checkedStatuses(filters: FlatFilters, tabKey: TabKey): string[] {
  const tab = tabOf(tabKey)
  if (filters.status && !filters.statuses) return tab.statuses.filter((s) => s === filters.status)
  return decodeStatuses(filters.statuses).filter((s) => tab.statuses.includes(s))
}

/* ---------- links that pre-set filters ---------- */

export const ADOPTABLE_KEYS: readonly string[] = [
  'q',
  'realNameStatus',
  'rebindCooldown',
  'minPrice',
  'maxPrice',
  'createdBy',
  'createdFrom',
  'createdTo',
  'reviewResult',
  'sortBy',
  'sortOrder',
  'status',
  'statuses',
  'accountStatus',
  'vendor',
  'gameId',
  'accountType',
  'serverId',
  'recoveryEmployeeId',
  'recoveryChannelId',
  'listingChannelId',
  'channelState',
  'codeChannel',
  'codes',
  'tagId',
  'distributionTagId',
]
const ATTRIBUTE_KEY = /^(attribute|attributeMin|attributeMax)\.[A-Za-z0-9_-]+$/

type QueryValue = string | null | undefined | readonly (string | null)[]
const firstText = (v: QueryValue): string => (Array.isArray(v) ? (v[0] ?? '') : ((v as string | null | undefined) ?? ''))

/** The filter keys a link may set, with non-empty texts only. */
export function adoptableFilters(query: Record<string, QueryValue>): FlatFilters {
  const out: FlatFilters = {}
  for (const [k, raw] of Object.entries(query)) {
    if (!ADOPTABLE_KEYS.includes(k) && !ATTRIBUTE_KEY.test(k)) continue
    const v = firstText(raw)
    if (v !== '') out[k] = v
  }
  return out
}

/** The tab a link's filters belong to when the link names none. */
export function chooseTab(filters: FlatFilters): TabKey {
  if (filters.accountStatus === '问题号') return 'recovery'
  const named = filters.statuses ? decodeStatuses(filters.statuses) : filters.status ? [filters.status] : []
  if (!named.length) return 'manage'
  for (const key of ['manage', 'recovery'] as const) if (named.every((s) => tabOf(key).statuses.includes(s))) return key
  return 'recovery'
}

export interface AddressSync {
  tab: TabKey
  adopted: FlatFilters | null
  /** The query the address should be replaced with, or null when it stays. */
  replaceQuery: Record<string, string> | null
}

/** What the page does with an address: which tab, which filters to adopt, how to clean the address. */
export function syncWithAddress(query: Record<string, QueryValue>): AddressSync {
  const adopted = adoptableFilters(query)
  const has = Object.keys(adopted).length > 0
  const rawTab = firstText(query.tab)
  const tab = rawTab ? normaliseTab(rawTab) : has ? chooseTab(adopted) : 'manage'
  const accountId = firstText(query.accountId)
  const clean = has || rawTab !== tab
  const replaceQuery = clean ? { tab, ...(accountId ? { accountId } : {}) } : null
  return { tab, adopted: has ? adopted : null, replaceQuery }
}

/* ---------- storage keys ---------- */

export interface StorageIdentity {
  workspace?: string
  tenantId?: string
  userId?: string
  actorId?: string
  username?: string
}

export function filterStorageKey(id: StorageIdentity, tab: TabKey): string {
  const user = id.userId || id.actorId || id.username || ''
  const base = `account-filters:${id.workspace || 'tenant'}:${id.tenantId ?? ''}:${user}`
  return tab === 'manage' ? base : `${base}:${tab}`
}

/** Reads a stored map: anything but a JSON object is empty; every value becomes text, empties go. */
export function parseStoredFilters(text: string | null | undefined): FlatFilters {
  if (!text) return {}
  let v: unknown
  try {
    v = JSON.parse(text)
  } catch {
    return {}
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return {}
  return cleanFilters(v as Record<string, unknown>)
}

export function cleanFilters(map: Record<string, unknown>): FlatFilters {
  const out: FlatFilters = {}
  for (const [k, x] of Object.entries(map)) {
    if (x === null || x === undefined) continue
    const s = String(x)
    if (s !== '') out[k] = s
  }
  return out
}

export function pageSizeStorageKey(id: StorageIdentity, tab: TabKey): string {
  return `inventory-page-size:${id.actorId || id.username || ''}:${tab}`
}
