// Pure rules of the login-machine log dialog.
import { readableDate } from '@/kit'
import type { AgentLogEntry, AgentLogMatch, AgentLogLevel, TenantAgent } from './api'

/** The line under a tenant's name on its login-machine card. */
export function agentStateText(agent: TenantAgent['agent']): string {
  if (!agent) return ' 尚未有登录机上线 '
  if (agent.online) return `${agent.deviceName} · 在线 · ${agent.userName}`
  return `${agent.deviceName} · 离线` + (agent.lastSeenAt ? ` · 上次在线 ${readableDate(agent.lastSeenAt)}` : '')
}

/** "{size} B" below 1024 bytes, else kilobytes with one decimal. */
export function logSizeText(size: number): string {
  return size < 1024 ? `${size} B` : `${(size / 1024).toFixed(1)} KB`
}

/** A zh-CN local date-time on a 24-hour clock, "-" when empty. */
export function logTimeText(value: string | number | null | undefined): string {
  if (value === null || value === undefined || value === '') return '-'
  const date = new Date(value)
  if (Number.isNaN(date.getTime())) return '-'
  return date.toLocaleString('zh-CN', { hour12: false })
}

/** "{from} ~ {to}", or "-" when the file holds no entries. */
export function logRangeText(from: string, to: string): string {
  if (!from && !to) return '-'
  return `${logTimeText(from)} ~ ${logTimeText(to)}`
}

/** The entries of several files as one list, newest first (a stable sort keeps a file's order for equal times). */
export function mergeLogFiles(files: readonly { file: string; items: readonly AgentLogEntry[] }[]): AgentLogMatch[] {
  const all: AgentLogMatch[] = []
  for (const f of files) for (const entry of f.items) all.push({ file: f.file, entry })
  return all.sort((a, b) => b.entry.at - a.entry.at)
}

/** One JSON object a line, lines joined by a line feed, none after the last. */
export function ndjsonText(entries: readonly AgentLogEntry[]): string {
  return entries.map((e) => JSON.stringify(e)).join('\n')
}

/** The key of an entry's details: entries of different files may share an id. */
export function entryKey(file: string, entry: AgentLogEntry): string {
  return `${file}:${entry.id}`
}

/** Soft background with ink text per level; rose and amber are ours, distinct from the blue of info. */
export const levelTone: Record<AgentLogLevel, string> = {
  error: 'bg-rose-100 text-rose-800',
  info: 'bg-data-blue-soft text-data-blue-ink',
  warn: 'bg-amber-100 text-amber-800',
}

export const uploadingBadgeTone = levelTone.warn
