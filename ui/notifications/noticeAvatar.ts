// The avatar of a notice: a letter and tone per report type, else the kind's icon and tone.
import type { Notice } from './api'

export type NoticeTone = 'orange' | 'green' | 'blue' | 'purple' | 'cyan' | 'pink'

const REPORT_LETTERS: Record<string, { letter: string; tone: NoticeTone }> = {
  daily: { letter: 'D', tone: 'orange' },
  weekly: { letter: 'W', tone: 'green' },
  monthly: { letter: 'M', tone: 'blue' },
  quarterly: { letter: 'Q', tone: 'purple' },
  'half-yearly': { letter: 'H', tone: 'cyan' },
  yearly: { letter: 'Y', tone: 'pink' },
}

const KINDS: Record<string, { label: string; tone: NoticeTone }> = {
  report: { label: '报表', tone: 'blue' },
  'import-template': { label: '导入模板', tone: 'orange' },
}

export const TONE_CLASSES: Record<NoticeTone, string> = {
  orange: 'bg-orange-100 text-orange-700',
  green: 'bg-green-100 text-green-700',
  blue: 'bg-blue-100 text-blue-700',
  purple: 'bg-purple-100 text-purple-700',
  cyan: 'bg-cyan-100 text-cyan-700',
  pink: 'bg-pink-100 text-pink-700',
}

export function noticeAvatar(n: Pick<Notice, 'kind' | 'reportType' | 'reportName'>) {
  const kind = KINDS[n.kind] ?? { label: '通知', tone: 'blue' as NoticeTone }
  const report = n.reportType ? REPORT_LETTERS[n.reportType] : undefined
  return {
    letter: report?.letter ?? '',
    tone: report?.tone ?? kind.tone,
    kindLabel: kind.label,
    title: n.reportName ? `${kind.label} · ${n.reportName}` : kind.label,
  }
}

/** Tone of a workbench to-do's icon by its key. */
export function todoTone(key: string): NoticeTone | 'yellow' | 'grey' {
  const tones: Record<string, NoticeTone | 'yellow'> = {
    aged: 'orange',
    agentOffline: 'pink',
    problem: 'pink',
    profitPending: 'yellow',
    pushFailed: 'pink',
    storeExpired: 'purple',
    stuck: 'blue',
  }
  return tones[key] ?? 'grey'
}

/** The to-do row's extra texts: "占用 ¥…" when count and amount are both non-zero, and the login machine's state. */
export function todoExtras(t: { key: string; count: number; amount?: string; online?: boolean }) {
  const amount = t.amount && Number(t.amount) !== 0 && t.count !== 0 ? `占用 ¥${Number(t.amount).toFixed(2)}` : ''
  const state = t.key === 'agentOffline' ? (t.online ? '在线' : '离线') : ''
  return { amount, state }
}
