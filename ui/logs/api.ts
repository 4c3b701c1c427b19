// Service calls of the log pages (every path under "/system-logs").
import { apiClient } from '@/core'
import type {
  LogFilterOptions,
  LogQuery,
  OperationLog,
  Paged,
  PushLog,
  RequestStatsAnswer,
  RetestAnswer,
  RiskLog,
  SlowLogKind,
  SlowLogPage,
  TrailKind,
  TrailLogPage,
} from './types'

export type * from './types'

const enc = encodeURIComponent

export function listOperationLogsApi(query: LogQuery = {}): Promise<Paged<OperationLog>> {
  return apiClient.get('/system-logs/operations', { params: query })
}
export function listSlowSqlApi(query: LogQuery = {}): Promise<SlowLogPage> {
  return apiClient.get('/system-logs/slow-sql', { params: query })
}
export function listSlowRequestsApi(query: LogQuery = {}): Promise<SlowLogPage> {
  return apiClient.get('/system-logs/slow-requests', { params: query })
}
export function setSlowLogStatusApi(kind: SlowLogKind, id: string, status: 'pending' | 'processed'): Promise<unknown> {
  return apiClient.patch(`/system-logs/${kind}/${enc(id)}/status`, { status })
}
export function retestSlowLogApi(kind: SlowLogKind, id: string): Promise<RetestAnswer> {
  return apiClient.post(`/system-logs/${kind}/${enc(id)}/retest`)
}
export function deleteSlowLogApi(kind: SlowLogKind, id: string): Promise<unknown> {
  return apiClient.delete(`/system-logs/${kind}/${enc(id)}`)
}
export function getRequestStatsApi(): Promise<RequestStatsAnswer> {
  return apiClient.get('/system-logs/request-stats')
}

export function listRiskLogsApi(query: LogQuery = {}): Promise<Paged<RiskLog>> {
  return apiClient.get('/system-logs/platform-risk', { params: query })
}
export function getRiskLogApi(id: string): Promise<RiskLog> {
  return apiClient.get(`/system-logs/platform-risk/${enc(id)}`)
}
export function listPushLogsApi(query: LogQuery = {}): Promise<Paged<PushLog>> {
  return apiClient.get('/system-logs/platform-push', { params: query })
}
export function getPushLogApi(id: string): Promise<PushLog> {
  return apiClient.get(`/system-logs/platform-push/${enc(id)}`)
}
export function getPushLogOptionsApi(): Promise<LogFilterOptions> {
  return apiClient.get('/system-logs/platform-push/options')
}

/** A trail list: the kind names the path and is taken out of the parameters. */
export function listTrailLogsApi(query: LogQuery & { trail: TrailKind }): Promise<TrailLogPage> {
  const { trail, ...params } = query
  return apiClient.get(`/system-logs/${trail}`, { params })
}
