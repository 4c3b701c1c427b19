// The operating report's twenty columns in five groups, which of them a user may see, and the
// two-row header the page draws from the visible ones.
import { STATISTICS_COST_FIELD_KEYS, STATISTICS_REPORT_COLUMN_GROUPS, STATISTICS_REPORT_COLUMNS, type StatisticsColumnGroup } from '@/core'
import type { MetricKind } from './types'

export type ReportGroupKey = StatisticsColumnGroup

export interface ReportGroup {
  key: ReportGroupKey
  label: string
  /** Colour token of the group (dot, bar, header tint). */
  color: string
}

export interface ReportColumn {
  key: string
  group: ReportGroupKey
  kind: MetricKind
  title: string
  help?: string
}

/** The groups in table order, from the shared vocabulary. */
export const REPORT_GROUPS: readonly ReportGroup[] = STATISTICS_REPORT_COLUMN_GROUPS.map((g) => ({
  key: g.id,
  label: g.label,
  color: g.token,
}))

/** The twenty columns in table order with their titles and helps, from the shared vocabulary. */
export const REPORT_COLUMNS: readonly ReportColumn[] = STATISTICS_REPORT_COLUMNS.map((c) => ({
  key: c.key,
  group: c.group,
  kind: c.kind,
  title: c.title,
  ...('help' in c && c.help ? { help: c.help } : {}),
}))

/** Keys withheld from users without `account.cost`, in the service's order. */
export const COST_FIELD_KEYS: readonly string[] = STATISTICS_COST_FIELD_KEYS

const costKeys = new Set(COST_FIELD_KEYS)
export const isCostKey = (key: string) => costKeys.has(key)

export function reportGroup(key: ReportGroupKey): ReportGroup {
  return REPORT_GROUPS.find((g) => g.key === key)!
}

/** The columns a user may see: without `account.cost` every cost column leaves. */
export function availableColumns(canCost: boolean): ReportColumn[] {
  return REPORT_COLUMNS.filter((c) => canCost || !isCostKey(c.key))
}

/** Available columns that are not hidden, in table order. */
export function visibleColumns(available: readonly ReportColumn[], hidden: readonly string[]): ReportColumn[] {
  const off = new Set(hidden)
  return available.filter((c) => !off.has(c.key))
}

/** The column menu's label of a column. */
export function columnMenuLabel(column: ReportColumn): string {
  return `${reportGroup(column.group).label} · ${column.title}`
}

/** The hidden list after ticking (shown) or unticking (hidden) one column. */
export function toggleHidden(hidden: readonly string[], key: string, shown: boolean): string[] {
  if (shown) return hidden.filter((k) => k !== key)
  return hidden.includes(key) ? [...hidden] : [...hidden, key]
}

/** A hidden list read from storage: only texts, anything else gives an empty list. */
export function readHidden(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((k): k is string => typeof k === 'string') : []
}

export interface HeaderRun {
  group: ReportGroup
  span: number
  /** Keys of the columns under the run. */
  keys: string[]
}

/** The header's first row: one cell per run of consecutive visible columns of one group. */
export function headerRuns(visible: readonly ReportColumn[]): HeaderRun[] {
  const runs: HeaderRun[] = []
  for (const c of visible) {
    const last = runs[runs.length - 1]
    if (last && last.group.key === c.group) {
      last.span += 1
      last.keys.push(c.key)
    } else runs.push({ group: reportGroup(c.group), span: 1, keys: [c.key] })
  }
  return runs
}

/** Keys of the visible columns that begin a run (they get a left border in the second row). */
export function runStarts(visible: readonly ReportColumn[]): Set<string> {
  return new Set(headerRuns(visible).map((r) => r.keys[0]))
}
