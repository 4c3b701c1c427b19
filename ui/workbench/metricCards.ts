// The six headline cards of the dashboard: labels, kinds, notes, changes and sparklines.
import { formatMetric, metricChange, tones, type MetricChange, type MetricKind } from '@/kit'
import { WORKBENCH_METRIC_LABELS as LABELS } from '@/core'
import type { MetricKey, PeriodFigures, WorkbenchData, WorkbenchRange } from './types'

export type CardTone = 'sales' | 'profit' | 'recovery' | 'stock' | 'refund'

/** Icon square and sparkline colour per tone. */
export const CARD_TONES: Record<CardTone, { iconClass: string; sparkClass: string }> = {
  sales: { iconClass: tones.blue, sparkClass: 'text-stat-sales' },
  profit: { iconClass: tones.green, sparkClass: 'text-stat-profit' },
  recovery: { iconClass: tones.orange, sparkClass: 'text-stat-recovery' },
  stock: { iconClass: tones.purple, sparkClass: 'text-stat-stock' },
  refund: { iconClass: tones.pink, sparkClass: 'text-stat-refund' },
}

interface CardDef {
  key: MetricKey
  label: string
  kind: MetricKind
  cost?: boolean
  unit?: string
  inverse?: boolean
  help: string
  tone: CardTone
  note: (c: PeriodFigures, ctx: { today: PeriodFigures; range: WorkbenchRange; cost: boolean }) => string
}

const money = (v: unknown) => formatMetric(v, 'money')

export const CARD_DEFS: readonly CardDef[] = [
  {
    key: 'salesAmount',
    label: LABELS.salesAmount,
    kind: 'money',
    help: '只计已售出，按成交时间归属；出售价待确认的只计单数',
    tone: 'sales',
    note: (c, { today, range }) => `成交 ${c.salesCount ?? 0} 个${range === 'today' ? '' : ` · 今日 ${money(today.salesAmount)}`}`,
  },
  {
    key: 'grossProfit',
    label: LABELS.grossProfit,
    kind: 'money',
    cost: true,
    help: '出售价 − 回收价，只计两者都已知的成交，不扣平台手续费',
    tone: 'profit',
    note: (c) => `毛利率 ${formatMetric(c.grossProfitRate, 'rate')} · 亏损 ${c.grossLossCount ?? 0} 个`,
  },
  {
    key: 'netProfit',
    label: LABELS.netProfit,
    kind: 'money',
    cost: true,
    help: '售价 − 回收价 − 平台佣金、代售费、卖家承担包赔 − 退款与赔偿；不含其他费用',
    tone: 'profit',
    note: (c) => `费用待确认 ${c.netPendingCount ?? 0} 笔未计入`,
  },
  {
    key: 'recoveryCount',
    label: LABELS.recoveryCount,
    kind: 'count',
    unit: '个',
    help: '按真实入库时间统计，作废号不计',
    tone: 'recovery',
    note: (c, { cost }) =>
      cost ? `回收价 ${money(c.recoveryCost)} · 均价 ${money(c.avgRecoveryCost)}` : `${c.recoveryStaff ?? 0} 位人员参与`,
  },
  {
    key: 'cashflow',
    label: LABELS.cashflow,
    kind: 'money',
    cost: true,
    help: '本期成交额 − 本期收号回收价 − 本期退款与赔偿',
    tone: 'stock',
    note: () => '成交额 − 回收价 − 退款',
  },
  {
    key: 'refundAmount',
    label: LABELS.refundAmount,
    kind: 'money',
    inverse: true,
    help: '售后退款退号与赔偿金额，按退款或处理完成时间归属',
    tone: 'refund',
    note: (c) => `${c.refundCount ?? 0} 笔`,
  },
]

export interface MetricCardModel {
  key: MetricKey
  label: string
  help: string
  tone: CardTone
  iconClass: string
  value: string
  unit?: string
  change?: MetricChange
  changeTitle: string
  inverse: boolean
  note: string
  spark: number[]
  sparkLabels: string[]
  sparkClass: string
  sparkFormat: (v: number) => string
}

const known = (v: unknown) => v !== null && v !== undefined && v !== ''

/** The cards a user sees, in order; the cost cards only with the cost permission. */
export function metricCards(data: WorkbenchData, opts: { cost: boolean; range: WorkbenchRange }): MetricCardModel[] {
  const points = (data.trend?.points ?? []).filter((p) => !p.future)
  return CARD_DEFS.filter((d) => opts.cost || !d.cost).map((d) => {
    const pair = data.metrics?.[d.key]
    const scale = d.kind === 'rate' ? 100 : 1
    const previous = pair?.previous
    return {
      key: d.key,
      label: d.label,
      help: d.help,
      tone: d.tone,
      iconClass: CARD_TONES[d.tone].iconClass,
      value: formatMetric(pair?.value, d.kind),
      unit: d.unit,
      change: pair ? metricChange(pair.value, pair.previous, d.kind) : undefined,
      changeTitle: `上一周期 ${formatMetric(previous, d.kind)}${d.unit && known(previous) ? ` ${d.unit}` : ''}`,
      inverse: !!d.inverse,
      note: d.note(data.current ?? {}, { today: data.today ?? {}, range: opts.range, cost: opts.cost }),
      spark: points.map((p) => (Number(p[d.key] ?? 0) || 0) * scale),
      sparkLabels: points.map((p) => p.label),
      sparkClass: CARD_TONES[d.tone].sparkClass,
      sparkFormat: (v: number) => formatMetric(v / scale, d.kind),
    }
  })
}
