// Service calls of the trading platforms (channels) and of the merchants' stores on them.
import { apiClient, patchEncrypted, postEncrypted } from '@/core'

const enc = encodeURIComponent

/* ---------- channels and their sync accounts ---------- */

/** A trading platform built into the service. */
export interface Channel {
  id: string
  code: string
  name: string
  iconUrl?: string
  loginUrl?: string
  enabled: boolean
}

export type SyncAccountType = 'merchant' | 'personal'

/** The operator's own account on a trading platform, used to read its directory and configuration. */
export interface PlatformSyncAccount {
  id: string
  channelCode: string
  /** 螃蟹 only. */
  accountType?: SyncAccountType | ''
  notes: string
  loginAccountMasked: string
  credentialBound: boolean
  externalUserId: string
  enabled: boolean
  /** "verified", "expired"; anything else means not signed in. */
  connectionStatus: string
}

/** What a sync-account form sends; empty sign-in name or password are left out so the saved ones stay. */
export interface SyncAccountBody {
  accountType?: SyncAccountType
  notes: string
  loginAccount?: string
  password?: string
}

export function listChannelsApi(): Promise<{ items: Channel[] }> {
  return apiClient.get('/saas/channels')
}

export function updateChannelApi(code: string, body: { enabled: boolean }): Promise<Channel> {
  return apiClient.patch(`/saas/channels/${enc(code)}`, body)
}

export function listSyncAccountsApi(): Promise<{ items: PlatformSyncAccount[] }> {
  return apiClient.get('/saas/sync-accounts')
}

// Sync-account bodies carry credentials: they travel encrypted.
export function createSyncAccountApi(body: SyncAccountBody & { channelCode: string }): Promise<PlatformSyncAccount> {
  return postEncrypted('/saas/sync-accounts', body)
}

export function updateSyncAccountApi(id: string, body: SyncAccountBody): Promise<PlatformSyncAccount> {
  return patchEncrypted(`/saas/sync-accounts/${enc(id)}`, body)
}

export function deleteSyncAccountApi(id: string): Promise<unknown> {
  return apiClient.delete(`/saas/sync-accounts/${enc(id)}`)
}

/* ---------- stores (a tenant's shops on the trading platforms) ---------- */

/** A trading platform as a tenant sees it (GET /platforms). */
export interface PlatformChannel {
  code: string
  name: string
  iconUrl: string
  enabled: boolean
  /** Host (and port) of the platform's web site as the service is configured. */
  siteHost: string
}

export type StoreIdentity = 'merchant' | 'personal'
export type ConnectionStatus = 'unverified' | 'connecting' | 'verified' | 'expired'

export interface PriceRange {
  min: string
  /** "" = no upper bound */
  max: string
  ratio: number
  markup: string
}

export interface RenovateWindow {
  start: string
  end: string
}

export interface StoreDistribution {
  ratio: number
  markup: string
  priceRanges: PriceRange[]
  listDelayMinutes: number
  intervalSeconds: number
  pushEnabled: boolean
  renovateEnabled: boolean
  renovateAfterDays: number
  renovateDailyLimit: number
  renovateGameIds: string[]
  renovateWindows: RenovateWindow[]
}

/** One store. The login account, the password and the session never come back. */
export interface ChannelAccount {
  id: string
  channelCode: string
  channelName: string
  iconUrl: string
  channelEnabled: boolean
  accountType: StoreIdentity
  storeName: string
  notes: string
  externalUserId: string
  loginAccountMasked: string
  credentialBound: boolean
  connectionStatus: ConnectionStatus
  enabled: boolean
  updatedAt: string
  sellerPhone: string
  contactQq: string
  contactWechat: string
  subAccountId: string
  distribution?: StoreDistribution
}

/** A store with the status word of its latest inventory synchronisation ("" when never). */
export interface SyncStore extends ChannelAccount {
  syncStatus: string
}

/** The store fields of a create or update body. */
export interface StoreFieldsBody {
  channelCode?: string
  accountType?: StoreIdentity
  storeName?: string
  notes?: string
  enabled?: boolean
  sellerPhone?: string
  contactQq?: string
  contactWechat?: string
  subAccountId?: string
  distribution?: Partial<StoreDistribution>
  /** Only when typed: an absent value keeps the saved one. */
  loginAccount?: string
  password?: string
}

export interface SessionImportBody {
  accountType: StoreIdentity
  channelCode: string
  curl: string
  dryRun: boolean
  loginAccount: string
  storeName: string
}

export interface SessionCheck {
  externalUserId: string
  channelCode: string
  accountType: StoreIdentity
}

export interface StoreQuery {
  keyword?: string
  channelCode?: string
  page?: number
  pageSize?: number
}

export function listPlatformsApi(): Promise<{ items: PlatformChannel[] }> {
  return apiClient.get('/platforms')
}

export function listChannelAccountsApi(query: StoreQuery = {}): Promise<{ items: ChannelAccount[]; total: number }> {
  return apiClient.get('/channel-accounts', { params: { ...query } })
}

/** Every store of the tenant, read page by page until the total is reached. */
export async function listAllChannelAccountsApi(query: Omit<StoreQuery, 'page' | 'pageSize'> = {}): Promise<ChannelAccount[]> {
  const items: ChannelAccount[] = []
  for (let page = 1; ; page++) {
    const answer = await listChannelAccountsApi({ ...query, page, pageSize: 100 })
    items.push(...answer.items)
    if (items.length >= answer.total || answer.items.length === 0) return items
  }
}

export function getChannelAccountApi(id: string): Promise<ChannelAccount> {
  return apiClient.get(`/channel-accounts/${enc(id)}`)
}

// Store bodies may carry credentials and sessions: they travel encrypted.
export function createChannelAccountApi(body: StoreFieldsBody & { channelCode: string }): Promise<ChannelAccount> {
  return postEncrypted('/channel-accounts', body)
}

export function importChannelSessionApi(body: SessionImportBody & { dryRun: true }): Promise<SessionCheck>
export function importChannelSessionApi(body: SessionImportBody & { dryRun: false }): Promise<ChannelAccount>
export function importChannelSessionApi(body: SessionImportBody): Promise<SessionCheck | ChannelAccount> {
  return postEncrypted('/channel-accounts/session-import', body)
}

export function updateChannelAccountApi(id: string, data: StoreFieldsBody): Promise<ChannelAccount> {
  return patchEncrypted(`/channel-accounts/${enc(id)}`, data)
}

export function deleteChannelAccountApi(id: string): Promise<unknown> {
  return apiClient.delete(`/channel-accounts/${enc(id)}`)
}

export function listSyncStoresApi(): Promise<{ items: SyncStore[] }> {
  return apiClient.get('/account-sync/stores')
}

export function startStoreSyncApi(id: string): Promise<{ id: string; code: string }> {
  return apiClient.post(`/account-sync/stores/${enc(id)}/sync`, undefined, { ignoreToast: true })
}

/* ---------- the operator's view of tenants' accounts ---------- */

export interface PlatformAccount {
  tenantId: string
  tenantName: string
  id: string
  number: string
  gameName: string
  gameIconUrl: string
  accountTypeName: string
  serverName: string
  /** masked */
  loginAccount: string
  status: string
  accountStatus: string
  listingCount: number
  taskCount: number
  profileScreenshotCount: number
  activeTaskCount: number
  updatedAt: string
}

export interface PlatformAccountQuery {
  keyword?: string
  tenantId?: string
  gameId?: string
  status?: string
  page?: number
  pageSize?: number
}

export interface PlatformAccountList {
  items: PlatformAccount[]
  total: number
  tenants: { id: string; name: string }[]
  games: { id: string; name: string }[]
}

export interface PlatformAccountReset {
  listings: number
  screenshots: number
  clearTasks: boolean
  tasks: number
}

export function listPlatformAccountsApi(query: PlatformAccountQuery = {}): Promise<PlatformAccountList> {
  return apiClient.get('/saas/platform-accounts', { params: { ...query } })
}

export function resetPlatformAccountApi(tenantId: string, id: string, clearTasks: boolean): Promise<PlatformAccountReset> {
  return apiClient.post(`/saas/platform-accounts/${enc(tenantId)}/${enc(id)}/actions/reset`, { clearTasks })
}
