// The report tab's headline cards: which cards a user sees, their values, notes and sparklines.
import { formatMetric } from '@/kit'
import type { MetricKind, MetricValue, ReportRow, StatisticsReport } from './types'

export interface ReportCard {
  key: string
  label: string
  unit?: string
  kind: MetricKind
  value: MetricValue
  note?: string
  /** Icon tone and the sparkline's colour token. */
  tone: string
  color: string
  spark: number[]
  sparkLabels: string[]
}

const num = (v: unknown) => {
  if (v === undefined || v === null || v === '') return 0
  const n = Number(v)
  return Number.isFinite(n) ? n : 0
}
const cents = (v: unknown) => Math.round(num(v) * 100)
const refundSum = (row: ReportRow) => (cents(row.refundAmount) + cents(row.compensationAmount)) / 100
const money = (v: MetricValue) => formatMetric(v, 'money')

interface CardDef {
  key: string
  label: string
  unit?: string
  kind: MetricKind
  tone: string
  color: string
  /** undefined: always; true: only with account.cost; false: only without. */
  cost?: boolean
  value?: (row: ReportRow) => MetricValue
  note: (total: ReportRow, canCost: boolean) => string | undefined
}

const CARDS: readonly CardDef[] = [
  {
    key: 'recoveryCount',
    label: '收号',
    unit: '个',
    kind: 'count',
    tone: 'orange',
    color: 'stat-recovery',
    note: (t, canCost) => (canCost ? `回收价 ${money(t.recoveryCost)}` : undefined),
  },
  { key: 'salesAmount', label: '销售额', kind: 'money', tone: 'blue', color: 'stat-sales', note: (t) => `销售 ${t.salesCount ?? 0} 单` },
  {
    key: 'grossProfit',
    label: '毛利',
    kind: 'money',
    tone: 'green',
    color: 'stat-profit',
    cost: true,
    note: (t) => `亏损 ${t.lossCount ?? 0} 单`,
  },
  {
    key: 'profit',
    label: '净利润',
    kind: 'money',
    tone: 'green',
    color: 'stat-profit',
    cost: true,
    note: (t) => `净利润率 ${formatMetric(t.profitRate, 'rate')}`,
  },
  {
    key: 'cashflow',
    label: '现金流',
    kind: 'money',
    tone: 'purple',
    color: 'stat-stock',
    cost: true,
    note: (t) => `期末在途 ${money(t.inTransitCost)}`,
  },
  {
    key: 'refundAmount',
    label: '退款',
    kind: 'money',
    tone: 'pink',
    color: 'stat-refund',
    value: refundSum,
    note: (t) => `退款 ${money(t.refundAmount)} · 赔偿 ${money(t.compensationAmount)}`,
  },
  {
    key: 'stockCount',
    label: '期末库存',
    unit: '个',
    kind: 'count',
    tone: 'purple',
    color: 'stat-stock',
    cost: false,
    note: (t) => `在途 ${t.inTransitCount ?? 0} 个`,
  },
]

/** Six cards with `account.cost`, four without; sparklines over the period rows (absent as 0). */
export function reportCards(report: StatisticsReport | null | undefined, canCost: boolean): ReportCard[] {
  const total: ReportRow = report?.total ?? { key: 'total', label: '合计' }
  const rows = report?.rows ?? []
  return CARDS.filter((c) => c.cost === undefined || c.cost === canCost).map((c) => {
    const read = c.value ?? ((row: ReportRow) => (row as unknown as Record<string, MetricValue>)[c.key])
    return {
      key: c.key,
      label: c.label,
      unit: c.unit,
      kind: c.kind,
      value: report ? read(total) : undefined,
      note: c.note(total, canCost),
      tone: c.tone,
      color: c.color,
      spark: rows.map((r) => num(read(r))),
      sparkLabels: rows.map((r) => r.label),
    }
  })
}
