// The tasks area's service calls and records: the operator's login-machine rows and the
// login-machine log upload.
import { apiClient, type ApiRequestOptions } from '@/core'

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
