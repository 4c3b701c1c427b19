// The dashboard's period: tabs, the filter search, what is asked of the service and the header line.
import { formatYmd, ymdDaysAgo } from '@/kit'
import { WORKBENCH_RANGE_LABELS, WORKBENCH_RANGE_VALUES } from '@/core'
import type { WorkbenchData, WorkbenchQuery, WorkbenchRange } from './types'

export const PERIOD_TABS: readonly { value: WorkbenchRange; label: string }[] = WORKBENCH_RANGE_VALUES.map((value) => ({
  value,
  label: WORKBENCH_RANGE_LABELS[value],
}))

/** The custom range is chosen in the filter bar, at most 12 months long. */
export const CUSTOM_MONTHS = 12

export interface PeriodState {
  range: WorkbenchRange
  gameId?: string
  from?: string
  to?: string
}

const filled = (v: unknown): v is string => typeof v === 'string' && v !== ''

/** A filter search: both dates make the range custom; a custom range without them falls back to today. */
export function afterFilterSearch(state: PeriodState, values: { gameId?: unknown; from?: unknown; to?: unknown }): PeriodState {
  const from = filled(values.from) ? values.from : undefined
  const to = filled(values.to) ? values.to : undefined
  const gameId = values.gameId === null || values.gameId === undefined || values.gameId === '' ? undefined : String(values.gameId)
  const range: WorkbenchRange = from && to ? 'custom' : state.range === 'custom' ? 'today' : state.range
  return { range, gameId, from, to }
}

/** A tab change: custom fills missing dates with the last seven days; other tabs clear the dates. */
export function afterTabChange(state: PeriodState, range: WorkbenchRange, now: Date = new Date()): PeriodState {
  if (range !== 'custom') return { range, gameId: state.gameId }
  return { range, gameId: state.gameId, from: state.from || ymdDaysAgo(6, now), to: state.to || formatYmd(now) }
}

/** The service call for a state, or nothing while a custom range lacks a date. */
export function periodQuery(state: PeriodState): WorkbenchQuery | undefined {
  if (state.range === 'custom' && !(state.from && state.to)) return undefined
  const query: WorkbenchQuery = { range: state.range }
  if (state.gameId) query.gameId = String(state.gameId)
  if (state.range === 'custom') Object.assign(query, { from: state.from, to: state.to })
  return query
}

function localDay(ymd: string): Date {
  const [y, m, d] = ymd.split('-').map(Number)
  return new Date(y, m - 1, d)
}

/** Days of a period, both ends counted; rounded, so that a daylight-saving change does not shift it. */
export function periodDays(from: string, to: string): number {
  return Math.round((localDay(to).getTime() - localDay(from).getTime()) / 86_400_000) + 1
}

export function headerLine(data: Pick<WorkbenchData, 'from' | 'to' | 'compareFrom' | 'compareTo'>): string {
  return `${data.from} 至 ${data.to} · 共 ${periodDays(data.from, data.to)} 天 · 对比 ${data.compareFrom} 至 ${data.compareTo}`
}

let updatedFormat: Intl.DateTimeFormat | undefined

/** "更新于 12/18 09:05": month/day and hour:minute, two digits each. */
export function updatedText(updatedAt: string): string {
  const date = new Date(updatedAt)
  if (Number.isNaN(date.getTime())) return ''
  updatedFormat ??= new Intl.DateTimeFormat('zh-CN', {
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
    hour12: false,
  })
  return `更新于 ${updatedFormat.format(date)}`
}
