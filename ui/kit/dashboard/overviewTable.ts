// Sorting, share bars and ranks of the dashboard's ranked tables.
import { formatMetric, metricNumber, type MetricKind } from './metrics'

export interface OverviewColumn {
  key: string
  label: string
  kind: MetricKind
  help?: string
  /** Draw a share bar: the row's part of the column's positive total. */
  bar?: boolean
  /** Text colour class for values above 0. */
  tone?: string
}

export interface OverviewRow {
  id: string
  name: string
  [key: string]: unknown
}

export type SortDirection = 'asc' | 'desc'

export interface OverviewSort {
  key: string
  direction: SortDirection
}

let collator: Intl.Collator | undefined
const byName = (a: string, b: string) => (collator ??= new Intl.Collator('zh-CN')).compare(a, b)

/** The value a row sorts by: empty (or not a number) counts as minus infinity. */
export function sortValue(value: unknown): number {
  return metricNumber(value) ?? Number.NEGATIVE_INFINITY
}

/** The rows in the chosen order; ties go by name in zh-CN collation, ascending, in both directions. */
export function sortOverviewRows<R extends OverviewRow>(rows: readonly R[], sort: OverviewSort): R[] {
  const sign = sort.direction === 'desc' ? -1 : 1
  return [...rows].sort((a, b) => {
    const x = sortValue(a[sort.key])
    const y = sortValue(b[sort.key])
    if (x !== y) return x < y ? -sign : sign
    return byName(String(a.name ?? ''), String(b.name ?? ''))
  })
}

/** A click on a header: the current key flips its direction, another key sorts descending. */
export function nextSort(current: OverviewSort, key: string): OverviewSort {
  if (current.key === key) return { key, direction: current.direction === 'desc' ? 'asc' : 'desc' }
  return { key, direction: 'desc' }
}

/** Each row's share of a bar column: its positive value over the sum of positive values. */
export function barShares(rows: readonly OverviewRow[], key: string): Map<string, number> {
  const positive = (r: OverviewRow) => Math.max(0, metricNumber(r[key]) ?? 0)
  const total = rows.reduce((s, r) => s + positive(r), 0)
  return new Map(rows.map((r) => [r.id, total > 0 ? positive(r) / total : 0]))
}

/** A share as a percentage with one decimal ("12.5%"). */
export function shareText(share: number): string {
  return `${(share * 100).toFixed(1)}%`
}

/** A cell's text: the figure by its kind, days followed by " 天". */
export function overviewCellText(value: unknown, kind: MetricKind): string {
  const text = formatMetric(value, kind)
  return kind === 'days' && text !== '—' ? `${text} 天` : text
}

/** The tone of a position badge: 1 yellow, 2 grey, 3 orange, later ones none (muted text). */
export function rankTone(position: number): 'yellow' | 'grey' | 'orange' | undefined {
  return position === 1 ? 'yellow' : position === 2 ? 'grey' : position === 3 ? 'orange' : undefined
}
