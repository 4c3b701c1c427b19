// Records of report push (subscriptions, send log, templates) and the report document.
import type { ReportType } from '@/core'

/** A rich-text tree (paragraphs, headings, bold, lists, rules, breaks and one node type per variable). */
export interface ReportDocument {
  type: string
  attrs?: Record<string, unknown>
  content?: ReportDocument[]
  marks?: { type: string; attrs?: Record<string, unknown> }[]
  text?: string
}

export type ReportScope = 'tenant' | 'platform'
export type ReportSendTrigger = 'schedule' | 'manual' | 'manual-all' | 'resend'

export interface ReportSubscription {
  id: ReportType
  name: string
  schedule: string
  sendTime: string
  defaultSendTime: string
  period: string
  roleIds: string[]
  userIds: string[]
  enabled: boolean
  lastSentAt?: string
}

export interface ReportOption {
  id: string
  name: string
}

export interface ReportSubscriptionList {
  items: ReportSubscription[]
  roleOptions: ReportOption[]
  userOptions: ReportOption[]
}

export interface ReportSendLog {
  id: string
  createdAt: string
  reportName: string
  periodLabel: string
  trigger: ReportSendTrigger
  operatorName: string
  recipientCount: number
  recipientNames: string[]
  status: 'success' | 'failed'
  resolvedAt?: string
  error: string
  attempts: number
}

export interface ReportTemplate {
  scope: ReportScope
  reportType: ReportType
  reportName: string
  subject: ReportDocument
  body: ReportDocument
  custom: boolean
}

export interface ReportTemplateList {
  items: ReportTemplate[]
  variables: Record<ReportScope, { key: string }[]>
}

export interface ReportPreview {
  title: string
  body: string
  content?: ReportDocument
}

export interface SendAllResult {
  reports: number
  sent: number
  skipped: string[]
}
