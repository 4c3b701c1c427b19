// The tasks area's service calls and records: the operator's login-machine rows and the
// login-machine log upload.
import { apiClient, type ApiRequestOptions } from '@/core'
import type { ListingAuth } from '@/trading'

export interface TenantAgent {
  tenantId: string
  tenantName: string
  /** Absent while no login machine of the tenant ever connected. */
  agent?: { online: boolean; deviceName: string; userName: string; lastSeenAt: string }
  /** Absent while the log upload is off. */
  logUpload?: { until: string; enabledBy: string }
}

export interface TenantAgentList {
  items: TenantAgent[]
  /** False when the service sends platform requests without the login machine. */
  required: boolean
}

export interface AgentLogFile {
  file: string
  uploadedAt: string
  deviceName: string
  from: string
  to: string
  count: number
  size: number
}

export type AgentLogLevel = 'error' | 'info' | 'warn'

export interface AgentLogEntry {
  id: string | number
  at: number
  level: AgentLogLevel
  source: string
  message: string
  detail: string
  code: string
  deviceName: string
  fields: Record<string, string>
}

export interface AgentLogMatch {
  file: string
  entry: AgentLogEntry
}

export interface AgentLogFiles {
  items: AgentLogFile[]
  matches?: AgentLogMatch[]
}

export const LOG_UPLOAD_MINUTES = [10, 20, 30, 40] as const
export type LogUploadMinutes = (typeof LOG_UPLOAD_MINUTES)[number]

const enc = encodeURIComponent

export function listTenantAgentsApi(options?: ApiRequestOptions): Promise<TenantAgentList> {
  return apiClient.get('/saas/tenant-tasks/agents', options)
}

export function startLogUploadApi(tenantId: string, minutes: LogUploadMinutes): Promise<unknown> {
  return apiClient.post(`/saas/tenant-tasks/${enc(tenantId)}/log-upload`, { minutes })
}

export function stopLogUploadApi(tenantId: string): Promise<unknown> {
  return apiClient.delete(`/saas/tenant-tasks/${enc(tenantId)}/log-upload`)
}

/** The tenant's uploaded files; with `code` (already trimmed, not blank) also the matching entries. */
export function listAgentLogFilesApi(tenantId: string, code?: string): Promise<AgentLogFiles> {
  return apiClient.get(`/saas/tenant-tasks/${enc(tenantId)}/logs`, { params: code ? { code } : undefined })
}

export function getAgentLogFileApi(tenantId: string, file: string): Promise<{ file: string; items: AgentLogEntry[] }> {
  return apiClient.get(`/saas/tenant-tasks/${enc(tenantId)}/logs/${enc(file)}`)
}

// ---- platform tasks (the task center)

export const PLATFORM_TASK_TYPES = ['上架', '下架', '翻新', '同步', '同步账号', '更新商品'] as const
export type PlatformTaskType = (typeof PLATFORM_TASK_TYPES)[number]
export const PLATFORM_TASK_STATUSES = ['排队', '执行中', '等待平台', '成功', '部分失败', '失败', '已取消'] as const
export type PlatformTaskStatus = (typeof PLATFORM_TASK_STATUSES)[number]
export const PLATFORM_TASK_ITEM_STATUSES = ['排队', '执行中', '等待平台', '成功', '失败', '待人工', '已取消'] as const
export type PlatformTaskItemStatus = (typeof PLATFORM_TASK_ITEM_STATUSES)[number]

export type TaskCounts = Partial<Record<string, number>>

export interface TaskFailure {
  attempt: number
  at: string
  step: string
  message: string
  request: string
  httpStatus?: number
  response: string
}

export interface TaskItemListing {
  id: string
  syncStatus?: string
  reviewResult?: string
  externalCode?: string
  externalId?: string
  withdrawnAt?: string | null
  lastSyncAt?: string | null
  resultAt?: string | null
  publishStep?: string
  channelId?: string
  auth?: ListingAuth | null
  publishWatch?: { status?: string; message?: string } | null
  platformMessage?: string
  syncError?: string
  platformCanAuth?: boolean
}

export interface PlatformTaskItem {
  taskId: string
  accountId: string
  number: string
  listingId: string
  gameId: string
  gameName: string
  accountTypeName: string
  loginAccount: string
  channelId: string
  channelName: string
  status: string
  updatedAt: string
  message: string
  reason: string
  relist: boolean
  externalId: string
  reissuedBy: string
  failures: TaskFailure[]
  listing: TaskItemListing | null
}

export interface TaskChannel {
  taskId: string
  channelId: string
  channelName: string
  counts: TaskCounts
  status: string
  waitingLogin: boolean
}

export interface SyncSummary {
  done?: number
  total?: number
  created?: number
  linked?: number
  updated?: number
  unchanged?: number
  duplicate?: number
  ignored?: number
  failed?: number
  images?: number
}

export interface PlatformTask {
  id: string
  code: string
  type: string
  status: string
  version?: number
  scheduledAt?: string | null
  createdBy: string
  createdAt: string
  finishedAt?: string | null
  reissuedBy?: string
  error?: string
  accountTotal?: number
  pendingAuth?: number
  channelName?: string
  counts?: TaskCounts
  channels?: TaskChannel[]
  waitingLoginStores?: string[]
  summary?: SyncSummary | null
  items?: PlatformTaskItem[]
}

export interface TaskProgress {
  game?: string
  stage?: string
  done?: number
  total?: number
  tab?: string
  page?: number
  pages?: number
  fetched?: number
}

export interface PlatformTaskDetail extends PlatformTask {
  nextRunAt?: string | null
  reissuedAt?: string | null
  games: Array<{ id: string; iconUrl: string }>
  progress?: TaskProgress | null
  unmatched: Array<Record<string, unknown>>
}

export interface TaskEnvelope<T> {
  items: T[]
  total: number
  cursor: string
  waitingAgent: boolean
  scheduled: number
}

export interface PlatformTaskChange {
  key: string
  type: 'new' | 'remove' | 'update' | string
  data?: PlatformTask
}

export interface TaskListParams {
  keyword?: string
  type?: string
  status?: string
  channelId?: string
  pending?: '1'
  scheduled?: '1'
  active?: '1'
  page?: number
  pageSize?: number
}

export type TaskAction = 'retry' | 'cancel' | 'complete'

export interface TaskActionBody {
  accountIds?: string[]
  taskId?: string
  externalId?: string
  externalCode?: string
}

export function listPlatformTasksApi(params: TaskListParams, options?: ApiRequestOptions): Promise<TaskEnvelope<PlatformTask>> {
  return apiClient.get('/platform-tasks', { ...options, params: { ...params } })
}

export function listPlatformTaskChangesApi(
  params: Omit<TaskListParams, 'page' | 'pageSize'> & { known: string; since?: string },
  options?: ApiRequestOptions,
): Promise<TaskEnvelope<PlatformTaskChange>> {
  return apiClient.get('/platform-tasks/changes', { ...options, params: { ...params } })
}

export function getPlatformTaskApi(id: string, options?: ApiRequestOptions): Promise<PlatformTaskDetail> {
  return apiClient.get(`/platform-tasks/${enc(id)}`, options)
}

export function runPlatformTaskActionApi(req: { id: string; action: TaskAction; data: TaskActionBody }): Promise<PlatformTaskDetail> {
  return apiClient.post(`/platform-tasks/${enc(req.id)}/actions/${enc(req.action)}`, req.data)
}

// ---- account issues (read side): the trading area's, used by the sync-issue gate
export {
  getAccountIssueSummaryApi,
  listAccountIssuesApi,
  type AccountIssue,
  type AccountIssueScope,
  type AccountIssueSummary,
} from '@/trading'

// ---- operator's tenant tasks

export interface TenantTaskRow {
  tenantId: string
  tenantName: string
  id: string
  code: string
  type: string
  channelName: string
  status: string
  waitingAgent: boolean
  waitingLoginStores: string[]
  reissuedBy: string
  counts: TaskCounts
  summary: { done: number; total: number; failed: number }
  error: string
  createdAt: string
}

export interface TenantTaskDetail {
  tenantId: string
  tenantName: string
  channelName: string
  type: string
  code: string
  id: string
  status: string
  createdAt: string
  reissuedBy: string
  reissuedAt: string | null
  error: string
  summary: { done: number; total: number; linked: number; updated: number; ignored: number; failed: number }
  items: Array<{
    taskId: string
    accountId: string
    externalId: string
    number: string
    channelName: string
    status: string
    message: string
    reissuedBy: string
    failures: TaskFailure[]
    updatedAt: string
  }>
}

export function listTenantTasksApi(
  params: { keyword?: string; tenantId?: string; type?: string; status?: string; storeId?: string; page?: number; pageSize?: number },
  options?: ApiRequestOptions,
): Promise<{
  items: TenantTaskRow[]
  total: number
  tenants: Array<{ id: string; name: string }>
  stores: Array<{ id: string; name: string; tenantId: string }>
}> {
  return apiClient.get('/saas/tenant-tasks', { ...options, params: { ...params } })
}

export function getTenantTaskApi(tenantId: string, taskId: string): Promise<TenantTaskDetail> {
  return apiClient.get(`/saas/tenant-tasks/${enc(tenantId)}/${enc(taskId)}`)
}

export function reissueTenantTaskApi(
  tenantId: string,
  taskId: string,
  body: { accountIds?: string[]; taskId?: string } = {},
): Promise<{ count: number }> {
  return apiClient.post(`/saas/tenant-tasks/${enc(tenantId)}/${enc(taskId)}/reissue`, body)
}
