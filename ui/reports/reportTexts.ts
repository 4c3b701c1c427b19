// Texts of the report pages as pure functions: the send-all message, the recipients, the send
// log's result, and the template preview's sample values and limits.
import { REPORT_SEND_TRIGGER_LABELS, type ReportSendTrigger } from '@/core'
import type { ReportOption, ReportSendLog, ReportSubscription, SendAllResult } from './types'

export type Tone = 'success' | 'warning'

export function sendAllMessage(r: SendAllResult): { tone: Tone; text: string } {
  if (r.reports > 0) {
    const skipped = r.skipped.length ? `，${r.skipped.join('、')}未设置接收人已跳过` : ''
    return { tone: 'success', text: `已发送 ${r.reports} 份报表，共 ${r.sent} 条通知${skipped}` }
  }
  if (r.skipped.length) return { tone: 'warning', text: '已开启的报表都未设置接收人，未发送' }
  return { tone: 'warning', text: '没有已开启的报表，未发送' }
}

/** Grey chips of the subscription table: "角色：{name}" per role, then the users ("未设置" when none). */
export function recipientChips(s: Pick<ReportSubscription, 'roleIds' | 'userIds'>, roles: ReportOption[], users: ReportOption[]): string[] {
  const name = (list: ReportOption[], id: string) => list.find((o) => o.id === id)?.name ?? id
  const chips = [...s.roleIds.map((id) => `角色：${name(roles, id)}`), ...s.userIds.map((id) => name(users, id))]
  return chips.length ? chips : ['未设置']
}

/** The send log's recipients cell. */
export function recipientsText(log: Pick<ReportSendLog, 'recipientCount' | 'recipientNames'>): string {
  if (!log.recipientCount) return '—'
  return `${log.recipientCount} 人：${log.recipientNames.join('、')}`
}

/** The send log's result cell: badges, then the error with the retries. */
export function resultCell(log: Pick<ReportSendLog, 'status' | 'resolvedAt' | 'error' | 'attempts'>) {
  const badges = log.status === 'success' ? ['成功'] : log.resolvedAt ? ['失败', '已补发'] : ['失败']
  const retries = log.attempts > 1 ? `，已重试 ${log.attempts} 次` : ''
  const note = log.error ? `${log.error}${retries}` : retries ? retries.slice(1) : ''
  return { badges, note, resend: log.status === 'failed' && !log.resolvedAt }
}

export function triggerName(trigger: string): string {
  return REPORT_SEND_TRIGGER_LABELS[trigger as ReportSendTrigger] ?? trigger
}

/** Sample values of the template preview: money-like keys "1280.00", others "12". */
export function sampleValue(key: string): string {
  return /(Cost|Amount|Profit)$/.test(key) ? '1280.00' : '12'
}

export const SUBJECT_MAX = 100
export const BODY_MAX = 5000
