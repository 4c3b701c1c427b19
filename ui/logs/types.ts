// Records of the log pages, as the service answers them.
import type { LogResult, TrailKind } from '@/core'

export type { LogResult, TrailKind }
export type SlowLogKind = 'slow-sql' | 'slow-requests'
export type SystemLogKind = 'operations' | SlowLogKind
export type HandlingStatus = 'pending' | 'processed' | 'unsupported'
export type RetestResult = 'passed' | 'slow' | 'failed' | 'unsupported'

/** One committed operation. `tenantId` is empty for platform operations. */
export interface OperationLog {
  id: string
  createdAt: string
  source: 'platform' | 'tenant'
  operatorId: string
  tenantId: string
  action: string
  result: LogResult
}

export interface SlowLogTest {
  result: RetestResult
  durationMs: number
  at: string
  message: string
  basis: string
}

/** One slow SQL statement (`sql`) or slow request (`method`, `path`, `status`). */
export interface SlowLog {
  id: string
  createdAt: string
  method?: string
  path?: string
  status?: number
  sql?: string
  durationMs: number
  result: LogResult
  handlingStatus: HandlingStatus
  lastTest?: SlowLogTest | null
}

export interface SlowLogPage {
  items: SlowLog[]
  total: number
  enabled: boolean
  thresholdMs: number
  retentionHours: number
  dropped: number
}

export interface RetestAnswer {
  result: RetestResult
  durationMs: number
  message: string
}

export interface RequestStat {
  method: string
  path: string
  count: number
  avgMs: number
  p95Ms: number
  maxMs: number
  failures: number
  lastAt: string
}

export interface RequestStatsAnswer {
  since?: string
  items: RequestStat[]
}

/** Header name → its values. */
export type HeaderMap = Record<string, string[]>

/** What a communication record and a risk record share (their exchange with the platform). */
export interface ExchangeRecord {
  id: string
  createdAt: string
  tenantId: string
  tenantName: string
  storeId: string
  storeName: string
  platform: string
  note: string
  method: string
  path: string
  url: string
  status?: number | null
  durationMs: number
  relayed: boolean
  agentId: string
  agentName: string
  decryptError: string
  decryptedFields: string[]
  requestHeaders: HeaderMap
  requestBody: string
  requestBodySize: number
  requestBodyTruncated: boolean
  responseHeaders: HeaderMap
  responseBody: string
  responseBodySize: number
  responseBodyTruncated: boolean
}

/** One exchange with a trading platform. */
export interface PushLog extends ExchangeRecord {
  operation: string
  taskCode: string
  accountNumber: string
  productId: string
  bizCode: string
  bizMessage: string
  result: LogResult
  errorMessage: string
}

/** One exchange that a platform's risk control blocked, kept in full. */
export interface RiskLog extends ExchangeRecord {
  requestBodyBase64: boolean
}

export interface LogFilterOptions {
  tenants: { id: string; name: string }[]
  stores: { id: string; name: string; tenantId: string }[]
}

/** One step of a platform task, inventory-sync decision or store-session event. */
export interface TrailLog {
  id: string
  createdAt: string
  tenantId: string
  tenantName: string
  storeId: string
  storeName: string
  platform: string
  taskCode: string
  taskType: string
  accountNumber: string
  productId: string
  productCode: string
  title: string
  status: string
  price: string
  game: string
  event: string
  result: LogResult
  message: string
  attempt: number
  agentName: string
  detail?: Record<string, unknown> | null
}

export interface TrailLogPage {
  items: TrailLog[]
  total: number
  dropped?: number
}

export interface Paged<T> {
  items: T[]
  total: number
}

/** Query of a log list: the filter values plus `page` and `pageSize`. */
export type LogQuery = Record<string, string | number | undefined>
