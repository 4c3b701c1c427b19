// The reports area's service calls: subscriptions, previews, sendings and the send log (tenant
// paths, or their "/saas" twins on the platform), and the operator's report templates.
import { apiClient } from '@/core'
import type {
  ReportDocument,
  ReportPreview,
  ReportScope,
  ReportSendLog,
  ReportSubscriptionList,
  ReportTemplateList,
  SendAllResult,
} from './types'

const enc = encodeURIComponent
const base = (scope: ReportScope) => (scope === 'platform' ? '/saas/report-subscriptions' : '/report-subscriptions')

export interface SubscriptionSettings {
  type: string
  enabled: boolean
  roleIds: string[]
  sendTime: string
  userIds: string[]
}

export interface SendLogQuery {
  reportType?: string
  trigger?: string
  status?: string
  page: number
  pageSize: number
}

export function listReportSubscriptionsApi(scope: ReportScope): Promise<ReportSubscriptionList> {
  return apiClient.get(base(scope))
}
export function saveReportSubscriptionApi(
  scope: ReportScope,
  { type, ...settings }: SubscriptionSettings,
): Promise<ReportSubscriptionList> {
  return apiClient.put(`${base(scope)}/${enc(type)}`, settings)
}
export function previewReportApi(scope: ReportScope, type: string): Promise<ReportPreview> {
  return apiClient.get(`${base(scope)}/${enc(type)}/preview`)
}
export function sendReportApi(scope: ReportScope, type: string): Promise<{ sent: number }> {
  return apiClient.post(`${base(scope)}/${enc(type)}/actions/send`)
}
export function sendAllReportsApi(scope: ReportScope): Promise<SendAllResult> {
  return apiClient.post(`${base(scope)}/actions/send-all`)
}
export function listReportSendLogsApi(scope: ReportScope, query: SendLogQuery): Promise<{ items: ReportSendLog[]; total: number }> {
  const params = Object.fromEntries(Object.entries(query).filter(([, v]) => v !== '' && v !== undefined))
  return apiClient.get(`${base(scope)}/logs`, { params })
}
export function resendReportApi(scope: ReportScope, id: string): Promise<{ sent: number }> {
  return apiClient.post(`${base(scope)}/logs/${enc(id)}/actions/resend`)
}

export function listReportTemplatesApi(): Promise<ReportTemplateList> {
  return apiClient.get('/saas/report-templates')
}
export function saveReportTemplateApi(t: {
  scope: ReportScope
  type: string
  subject: ReportDocument
  body: ReportDocument
}): Promise<ReportTemplateList> {
  return apiClient.put(`/saas/report-templates/${enc(t.scope)}/${enc(t.type)}`, { subject: t.subject, body: t.body })
}
export function resetReportTemplateApi(t: { scope: ReportScope; type: string }): Promise<ReportTemplateList> {
  return apiClient.delete(`/saas/report-templates/${enc(t.scope)}/${enc(t.type)}`)
}
