// Texts of the log pages: durations, sizes, header lines, date-times and query values.
import { readableDate } from '@/kit'
import type { HeaderMap } from './types'

const DASH = '—'

/** "—" for null, undefined, the empty text and blanks; otherwise the value as text. */
export function dash(value: unknown): string {
  if (value === null || value === undefined) return DASH
  const text = String(value)
  return text.trim() === '' ? DASH : text
}

/** A zh-CN 24-hour date-time; "—" for anything that is not a date. */
export function dateTimeText(value: unknown): string {
  if (typeof value !== 'string' && typeof value !== 'number' && !(value instanceof Date)) return DASH
  if (value === '' || Number.isNaN(new Date(value).getTime())) return DASH
  return readableDate(value)
}

const finite = (ms: unknown) => (typeof ms === 'number' && Number.isFinite(ms) ? ms : Number(ms))

/** Slow logs: two decimals, "12.35 ms". */
export function slowDuration(ms: unknown): string {
  const n = finite(ms)
  return Number.isFinite(n) ? `${n.toFixed(2)} ms` : DASH
}

/** Request statistics: one decimal below 10 ms, none from 10 ms ("3.5 ms", "13 ms"). */
export function statDuration(ms: unknown): string {
  const n = finite(ms)
  if (!Number.isFinite(n)) return DASH
  return `${n < 10 ? n.toFixed(1) : n.toFixed(0)} ms`
}

/** Communication and risk logs: whole milliseconds. */
export function wholeDuration(ms: unknown): string {
  const n = finite(ms)
  return Number.isFinite(n) ? `${Math.round(n)} ms` : DASH
}

/** Bytes below 1024, else kilobytes with one decimal. */
export function sizeText(bytes: unknown): string {
  const n = finite(bytes)
  if (!Number.isFinite(n) || n < 0) return '0 B'
  return n >= 1024 ? `${(n / 1024).toFixed(1)} KB` : `${Math.round(n)} B`
}

/** A header map as "name: value" lines, one line per value, names in sorted order. */
export function headerLines(headers: HeaderMap | null | undefined): string[] {
  if (!headers || typeof headers !== 'object') return []
  const names = Object.keys(headers).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0))
  const lines: string[] = []
  for (const name of names) {
    const values = headers[name]
    for (const v of Array.isArray(values) ? values : [values]) lines.push(`${name}: ${v ?? ''}`)
  }
  return lines
}

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/

/**
 * A calendar day of a date-range filter as the UTC instant of its local start ("from") or of its
 * last local millisecond ("to"); undefined for an empty or unreadable day.
 */
export function dayInstant(day: unknown, edge: 'from' | 'to'): string | undefined {
  const m = typeof day === 'string' ? DAY.exec(day) : null
  if (!m) return undefined
  const d =
    edge === 'from'
      ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 0, 0, 0, 0)
      : new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 23, 59, 59, 999)
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString()
}

/**
 * The query of a list request from filter values: texts trimmed, empty values left out, the days
 * `from` and `to` turned into instants; `page` and `pageSize` kept.
 */
export function listQuery(values: Record<string, unknown>): Record<string, string | number> {
  const out: Record<string, string | number> = {}
  for (const [name, raw] of Object.entries(values ?? {})) {
    if (raw === null || raw === undefined) continue
    let value: string | number | undefined
    if (name === 'from' || name === 'to') value = dayInstant(raw, name)
    else if (typeof raw === 'number') value = Number.isFinite(raw) ? raw : undefined
    else value = String(raw).trim()
    if (value === undefined || value === '') continue
    out[name] = value
  }
  return out
}

/** The note of a body section: its size, the truncation note when cut, "Base64" for binary data. */
export function bodyNote(size: unknown, truncated: boolean | undefined, truncatedNote: string, base64 = false): string {
  return [sizeText(size), truncated ? truncatedNote : '', base64 ? 'Base64' : ''].filter(Boolean).join(' · ')
}
