// The trading area's service calls and records.
import { apiClient, withIdempotencyKey, type ApiRequestOptions } from '@/core'
import type { ImagePayload } from '@/accounts'
import type { ChannelAccount } from '@/stores'

const enc = encodeURIComponent

/* ---------- sales: records ---------- */

export interface Settlement {
  id: string
  amount: string
  by: string
  byName?: string
  at: string
  notes?: string
}

export interface SaleRefund {
  amount: string
  reason?: string
  returned?: boolean
  refundedAt?: string
}

export interface AccountSale {
  salePrice?: string
  priceStatus?: string
  orderNo?: string
  orderNotes?: string
  paymentMethod?: string
  buyerContact?: string
  selectionCode?: string
  selectionEntryName?: string
  installment?: boolean
  platformFee?: string
  consignmentFee?: string
  insured?: boolean
  insurancePayer?: string
  insuranceFee?: string
  receiptScreenshotId?: string
  soldAt?: string
  completedAt?: string
  canceledAt?: string
  cancelReason?: string
  returnedAt?: string
  refundedAmount?: string
  refunds?: SaleRefund[]
  profit?: string
  channelName?: string
}

/** The listing fields the sales screens read (the whole record is the listing panel's). */
export interface AccountListing {
  id: string
  kind?: string
  storeId?: string
  channelId?: string
  channelName?: string
  externalId?: string
  externalCode?: string
  syncStatus?: string
  reviewResult?: string
  withdrawnAt?: string
  withdrawReason?: string
  delistError?: string
  sale?: AccountSale
  [key: string]: unknown
}

export interface RecoveryOrder {
  payableAmount?: string
  paidAmount?: string
  unsettledAmount?: string
  settlements?: Settlement[]
}

export interface SalesOrder {
  id: string
  status: string
  settleStatus?: string
  settlements?: Settlement[]
  paidAmount?: string
  payableAmount?: string
  unsettledAmount?: string
  refundedAmount?: string
  profit?: string
  salePrice?: string
  paymentMethod?: string
  buyerContact?: string
  orderNo?: string
  orderNotes?: string
  cancelReason?: string
  channelId?: string
  channelName?: string
  operatorName?: string
  soldAt?: string
  completedAt?: string
  waitingDays?: number
  turnoverDays?: number
  overdue?: boolean
  account: {
    id: string
    number?: string
    gameName?: string
    serverName?: string
    status?: string
    accountStatus?: string
    rebindCooldownDays?: number
    rebindCooldownUntil?: string
  }
}

export interface SalesOrderList {
  items: SalesOrder[]
  total: number
  totalPayable?: string
  totalPaid?: string
  waitReminderDays?: number
}

export interface AfterSaleOrder {
  id: string
  number?: string
  accountId: string
  account?: { gameName?: string; serverName?: string }
  type: string
  reasonLabel?: string
  status: string
  preStatus?: string
  plan?: string
  plans?: string[]
  refundAmount?: string
  compensationAmount?: string
  notes?: string
  handleNotes?: string
  cancelReason?: string
  createdByName?: string
  createdAt?: string
  handlerName?: string
}

export type SettleKind = 'recovery' | 'sales'

export interface SettleBody {
  ids: string[]
  amount?: string
  notes: string
}

export interface SettleAnswer {
  settled: number
  failures: { id: string; number?: string; reason: string }[]
}

export interface DistributionStores {
  items: ChannelAccount[]
  scheduleMinLeadMinutes?: number
}

/* ---------- sales: calls ---------- */

/** One account action (`sell`, `sale-complete`, `void` ...); the answer is not read. */
export function runAccountActionApi(id: string, action: string, data: Record<string, unknown>, idempotencyKey?: string): Promise<unknown> {
  return apiClient.post(
    `/game-accounts/${enc(id)}/actions/${enc(action)}`,
    data,
    idempotencyKey ? withIdempotencyKey(idempotencyKey) : undefined,
  )
}

export function settleOrdersApi(kind: SettleKind, body: SettleBody, idempotencyKey: string): Promise<SettleAnswer> {
  return apiClient.post(`/${kind}-orders/settle`, body, withIdempotencyKey(idempotencyKey))
}

export function listSalesOrdersApi(params: Record<string, unknown>): Promise<SalesOrderList> {
  return apiClient.get('/sales-orders', { params })
}

export function listAfterSaleOrdersApi(params: Record<string, unknown>): Promise<{ items: AfterSaleOrder[]; total: number }> {
  return apiClient.get('/after-sale-orders', { params })
}

export function runAfterSaleOrderActionApi(
  id: string,
  action: 'handle' | 'cancel',
  body: Record<string, unknown>,
  idempotencyKey: string,
): Promise<AfterSaleOrder> {
  return apiClient.post(`/after-sale-orders/${enc(id)}/${action}`, body, withIdempotencyKey(idempotencyKey))
}

export function saveAfterSaleNotesApi(id: string, notes: string): Promise<void> {
  return apiClient.post(`/after-sale-orders/${enc(id)}/notes`, { notes })
}

/** The tenant's stores that can take listings. */
export function listDistributionStoresApi(): Promise<DistributionStores> {
  return apiClient.get('/game-accounts/distribute')
}

export type { ImagePayload }

/* ---------- distribution: records ---------- */

export type DistributeActionKey = 'list' | 'delist' | 'renovate' | 'sync'
export type RelistMode = 'original' | 'new'

export interface MissingField {
  label: string
  hint: string
  store: boolean
}

export interface DistributionProblem {
  accountId: string
  number: string
  reason: string
  fields?: MissingField[]
}

export interface DistributionCheckItem {
  storeId: string
  listed: string[]
  scheduled: string[]
  scheduledAt?: string
  original?: { code?: string; reason?: string }
  problems: DistributionProblem[]
}

export interface DistributionCheck {
  items: DistributionCheckItem[]
  failures: { accountId: string; number: string; reason: string }[]
}

export interface DelistPreviewStore {
  storeId: string
  channelCode: string
  channelName: string
  accountType?: string
  externalUserId?: string
  iconUrl?: string
  storeName?: string
  notes?: string
  listings: { number: string; externalId?: string; externalCode?: string; syncStatus?: string }[]
}

export interface DistributeBody {
  action: DistributeActionKey
  accountIds: string[]
  storeIds?: string[]
  scheduledAt?: string
  relistModes?: Record<string, RelistMode>
}

export interface DistributeResult {
  tasks: { total: number }[]
  failures: { number: string; reason: string; partial: boolean }[]
}

export type ListingAction = 'delist' | 'relist' | 'sync-images' | 'auth' | 'auth-status' | 'auth-restart' | 'publish-recheck'

/* ---------- distribution: calls ---------- */

export function checkDistributionApi(accountIds: string[]): Promise<DistributionCheck> {
  return apiClient.post('/game-accounts/distribute-check', { accountIds })
}

export function previewDelistApi(accountIds: string[]): Promise<{ accounts: number; items: DelistPreviewStore[] }> {
  return apiClient.post('/game-accounts/delist-preview', { accountIds })
}

export function distributeAccountsApi(body: DistributeBody, idempotencyKey: string): Promise<DistributeResult> {
  return apiClient.post('/game-accounts/distribute', body, withIdempotencyKey(idempotencyKey))
}

/** One action on one listing; the answer is the updated listing (or the picture sync's counts). */
export function runListingActionApi<T = AccountListing>(
  accountId: string,
  listingId: string,
  action: ListingAction,
  idempotencyKey?: string,
): Promise<T> {
  return apiClient.post(
    `/game-accounts/${enc(accountId)}/listings/${enc(listingId)}/actions/${enc(action)}`,
    {},
    idempotencyKey ? withIdempotencyKey(idempotencyKey) : undefined,
  )
}

/* ---------- account issues ---------- */

export interface IssueScope {
  scope?: 'sync' | 'own-sync'
  accountId?: string
}
export type AccountIssueScope = IssueScope

export interface IssueAccountChannel {
  channelName: string
  externalCode: string
  withdrawn: boolean
}

/** An account of a duplicate group. */
export interface IssueGroupAccount {
  id: string
  number: string
  status: string
  accountStatus: string
  loginAccount: string
  accountType?: string
  accountTypeName: string
  serverId?: string
  serverName: string
  realNameStatus: string
  costPrice?: string | null
  acquiredAt: string
  sellingPrice: string | null
  cycle: number
  salesCount: number
  channels: IssueAccountChannel[]
  source: 'sync' | 'manual'
  createdAt: string
}

export interface AccountIssue {
  id: string
  type: string
  status: string
  createdAt: string
  updatedAt: string
  resolution?: string
  resolvedAt?: string | null
  account: {
    id: string
    number: string
    gameId: string
    gameName: string
    loginAccount: string
    status: string
    accountStatus: string
    costPrice?: string | null
    acquiredAt?: string
    source?: 'sync' | 'manual'
    channels?: IssueAccountChannel[]
    fieldSources?: Record<string, { source: string }>
  }
  accounts?: IssueGroupAccount[]
  field: string
  fieldLabel: string
  localValue: string
  sourceValue: string
  channel: string
  channelName: string
  storeName: string
  externalId: string
  externalCode: string
  source?: { code?: string; gameAccount?: string; price?: string; title?: string; status?: string }
  sourceKind?: string
  platformStatus: string
  gameId?: string
  gameName?: string
  basis?: string
  reason?: string
  candidates?: Array<{ account: IssueCandidate; basis: string }>
  withdrawnAt: string | null
  withdrawReason: string
  listings?: Array<{
    listingId: string
    storeName: string
    externalCode: string
    externalId: string
    syncStatus: string
    listingPrice: string
  }>
  platformPrice: string
  targetPrice: string
  failReason: string
  fields?: string[]
  recommend?: { acquiredAt?: string; acquiredAtSource?: string } | null
  history?: Array<{ action: string; operator: string; at: string; note: string }>
}

export interface AccountIssueSummary {
  counts: Record<string, number>
  total: number
}

export interface AccountIssueQuery extends IssueScope {
  type?: string
  page?: number
  pageSize?: number
  q?: string
  gameId?: string
  field?: string
  channel?: string
  source?: string
  accountState?: string
}

export function getAccountIssueSummaryApi(scope: IssueScope, options?: ApiRequestOptions): Promise<AccountIssueSummary> {
  return apiClient.get('/account-issues/summary', { ...options, params: { ...scope } })
}

export function listAccountIssuesApi(
  query: AccountIssueQuery,
  options?: ApiRequestOptions,
): Promise<{ items: AccountIssue[]; total: number }> {
  const params: Record<string, unknown> = { status: 'open' }
  for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== '') params[k] = v
  return apiClient.get('/account-issues', { ...options, params })
}

export interface FillItem {
  accountId: string
  costPrice?: string
  acquiredAt?: string
  useShelvedAt?: boolean
}

export interface FillResult {
  accountId: string
  number: string
  success: boolean
  error: string
}

export interface IssueCandidate {
  id: string
  number: string
  loginAccount: string
  accountTypeName: string
  serverName: string
  status: string
}

export function keepAllAccountIssuesApi(scope: IssueScope): Promise<{ handled: number }> {
  return apiClient.post('/account-issues/keep-all', scope)
}

export function fillAccountIssuesApi(items: FillItem[], reason?: string): Promise<{ results: FillResult[] }> {
  return apiClient.post('/account-issues/fill', { items, ...(reason ? { reason } : {}) })
}

export function deleteIssueAccountApi(issueId: string): Promise<void> {
  return apiClient.post(`/account-issues/${enc(issueId)}/delete`, {})
}

export function runAccountIssueActionApi(
  issueId: string,
  action: string,
  body: Record<string, unknown> = {},
  idempotencyKey?: string,
): Promise<unknown> {
  return apiClient.post(
    `/account-issues/${enc(issueId)}/${enc(action)}`,
    body,
    idempotencyKey ? withIdempotencyKey(idempotencyKey) : undefined,
  )
}

export function searchIssueAccountsApi(params: { gameId?: string; q?: string }): Promise<{ items: IssueCandidate[] }> {
  return apiClient.get('/account-issues/accounts', { params })
}
