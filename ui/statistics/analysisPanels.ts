// Rules of the analysis tabs: the page tab from the address, band input, card styles, panel
// grouping and widths, the shown sub-table, the table sort and the heat-map steps.
import { STATISTICS_ANALYSIS_TABS, STATISTICS_OBSERVATION_DAYS } from '@/core'
import type { AnalysisCard, AnalysisRow, AnalysisTable, AnalysisTab, MetricKind, StatisticsTab } from './types'

/** The page's tabs: the operating report, then the analysis tabs of the shared vocabulary. */
export const STATISTICS_TABS: readonly { key: StatisticsTab; label: string }[] = [
  { key: 'report', label: '经营报表' },
  ...STATISTICS_ANALYSIS_TABS.map((t) => ({ key: t.value, label: t.label })),
]

/** The page tab named by the route query `tab`, else the report. */
export function tabFromQuery(value: unknown): StatisticsTab {
  const v = Array.isArray(value) ? value[0] : value
  return STATISTICS_TABS.find((t) => t.key === v)?.key ?? 'report'
}

export const tabLabel = (tab: StatisticsTab) => STATISTICS_TABS.find((t) => t.key === tab)?.label ?? ''

/** Tabs with the band input, and the one with the observation days. */
export const BAND_TABS: readonly AnalysisTab[] = ['stock', 'recovery', 'sales']
export const OBSERVATION_DAYS = STATISTICS_OBSERVATION_DAYS
export const DEFAULT_BANDS = '500,1000'

/** The band input as sent: full-width commas become commas and every space goes. */
export function normaliseBands(input: string): string {
  return input.replace(/，/g, ',').replace(/\s+/g, '')
}

/** Icon tone and colour token of a card by its kind. */
export const CARD_STYLES: Readonly<Record<MetricKind, { tone: string; color: string }>> = {
  count: { tone: 'blue', color: 'stat-sales' },
  days: { tone: 'purple', color: 'stat-stock' },
  money: { tone: 'green', color: 'stat-profit' },
  rate: { tone: 'orange', color: 'stat-recovery' },
}

/** Whether a card is compared with the previous period (snapshot cards never are). */
export const comparesWithPrevious = (card: Pick<AnalysisCard, 'snapshot'>) => !card.snapshot

const WIDTHS: Readonly<Record<string, number>> = { age: 6, coverage: 6, pl: 8, settleStatus: 4 }

export interface AnalysisPanel {
  key: string
  title: string
  tables: AnalysisTable[]
  /** Width out of twelve columns, by the panel key. */
  width: number
}

/**
 * Tables into panels, in order: a table with a group joins the panel "group:{group}" (opened by
 * its first table, titled by `groupTitle`, else that table's title); any other opens its own.
 */
export function buildPanels(tables: readonly AnalysisTable[]): AnalysisPanel[] {
  const panels: AnalysisPanel[] = []
  const byKey = new Map<string, AnalysisPanel>()
  for (const t of tables) {
    const key = t.group ? `group:${t.group}` : t.key
    const open = byKey.get(key)
    if (open) {
      open.tables.push(t)
      continue
    }
    const panel = { key, title: (t.group && t.groupTitle) || t.title, tables: [t], width: WIDTHS[key] ?? 12 }
    byKey.set(key, panel)
    panels.push(panel)
  }
  return panels
}

/** The table a panel shows: the chosen one while it exists, else the first. */
export function shownTable(panel: AnalysisPanel, chosen: string | undefined): AnalysisTable {
  return panel.tables.find((t) => t.key === chosen) ?? panel.tables[0]
}

export interface TableSort {
  key: string | null
  desc: boolean
}

export const initialSort = (table: Pick<AnalysisTable, 'defaultSort'>): TableSort => ({ key: table.defaultSort || null, desc: true })

/** Whether a table offers sorting at all. */
export const sortable = (table: Pick<AnalysisTable, 'list' | 'defaultSort'>, sort: TableSort) => !table.list && !!sort.key

/** A header click: the current key flips, another key sorts descending. */
export function nextSort(sort: TableSort, key: string): TableSort {
  return sort.key === key ? { key, desc: !sort.desc } : { key, desc: true }
}

const collator = new Intl.Collator('zh-CN')

function sortValue(v: unknown): number {
  if (v === undefined || v === null || v === '') return Number.NEGATIVE_INFINITY
  const n = Number(v)
  return Number.isNaN(n) ? Number.NEGATIVE_INFINITY : n
}

/**
 * Rows in display order: `list` tables and tables without a sort key keep the service's order;
 * otherwise by the key's value (absent as minus infinity) in the direction, ties by name ascending.
 */
export function sortRows(table: Pick<AnalysisTable, 'list' | 'rows'>, sort: TableSort): AnalysisRow[] {
  if (table.list || !sort.key) return [...table.rows]
  const key = sort.key
  return [...table.rows].sort((a, b) => {
    const x = sortValue(a[key])
    const y = sortValue(b[key])
    if (x !== y) return sort.desc ? (x < y ? 1 : -1) : x < y ? -1 : 1
    return collator.compare(String(a.name ?? ''), String(b.name ?? ''))
  })
}

/** Heat-map step of a cell: 0 when empty, else 1 to 5 by its share of the maximum. */
export function heatStep(value: number | null | undefined, max: number): number {
  if (!value || max <= 0) return 0
  return Math.min(5, Math.ceil((value / max) * 5))
}

/** The largest value of a heat map, at least 0. */
export function heatMax(data: readonly (readonly (number | null | undefined)[])[] | null | undefined): number {
  let max = 0
  for (const row of data ?? []) for (const v of row ?? []) if (typeof v === 'number' && v > max) max = v
  return max
}

const two = (n: number) => String(n).padStart(2, '0')

/** "更新于" time: zh-CN month/day and hour:minute, two digits each. */
export function updatedText(at: string | undefined): string {
  if (!at) return ''
  const d = new Date(at)
  if (Number.isNaN(d.getTime())) return ''
  return `${two(d.getMonth() + 1)}/${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
}
