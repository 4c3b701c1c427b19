// The operating report's twenty columns in five groups, which of them a user may see, and the
// two-row header the page draws from the visible ones.
import type { MetricKind } from './types'

export type ReportGroupKey = 'recovery' | 'sales' | 'profit' | 'refund' | 'stock'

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

export const REPORT_GROUPS: readonly ReportGroup[] = [
  { key: 'recovery', label: '回收', color: 'stat-recovery' },
  { key: 'sales', label: '销售', color: 'stat-sales' },
  { key: 'profit', label: '利润', color: 'stat-profit' },
  { key: 'refund', label: '退款', color: 'stat-refund' },
  { key: 'stock', label: '库存', color: 'stat-stock' },
]

export const REPORT_COLUMNS: readonly ReportColumn[] = [
  { group: 'recovery', key: 'recoveryCount', kind: 'count', title: '收号数量', help: '按真实入库时间统计，作废号不计' },
  { group: 'recovery', key: 'recoveryCost', kind: 'money', title: '回收价', help: '回收价未知的账号不作 0 计入' },
  { group: 'recovery', key: 'avgRecoveryCost', kind: 'money', title: '平均回收价' },
  { group: 'sales', key: 'salesCount', kind: 'count', title: '销售数量' },
  { group: 'sales', key: 'salesAmount', kind: 'money', title: '销售额', help: '出售价待确认的订单只计单数，不计金额' },
  { group: 'sales', key: 'avgSale', kind: 'money', title: '平均销售额' },
  {
    group: 'profit',
    key: 'grossProfit',
    kind: 'money',
    title: '毛利',
    help: '出售价 − 回收价，不扣平台手续费，只统计出售价与回收价都已知的订单',
  },
  {
    group: 'profit',
    key: 'profit',
    kind: 'money',
    title: '净利润',
    help: '毛利 − 卖方承担的佣金、代售费和包赔费用，只统计金额都已确定的订单',
  },
  { group: 'profit', key: 'profitPendingCount', kind: 'count', title: '净利润待确认', help: '缺少出售价或回收价的订单数' },
  { group: 'profit', key: 'avgProfit', kind: 'money', title: '平均净利润' },
  { group: 'profit', key: 'profitRate', kind: 'rate', title: '净利润率' },
  { group: 'profit', key: 'lossCount', kind: 'count', title: '亏损单数', help: '毛利小于 0 的成交数' },
  { group: 'profit', key: 'cashflow', kind: 'money', title: '现金流', help: '销售额 − 收号回收价 − 退款 − 赔偿' },
  { group: 'refund', key: 'refundAmount', kind: 'money', title: '退款金额' },
  { group: 'refund', key: 'refundCount', kind: 'count', title: '退款笔数' },
  { group: 'refund', key: 'compensationAmount', kind: 'money', title: '赔偿金额', help: '售后单部分赔偿，按处理完成时间归属' },
  { group: 'stock', key: 'stockCount', kind: 'count', title: '库存数量', help: '时段结束时的在库账号数；合计行为最后一个时段的值' },
  { group: 'stock', key: 'stockCost', kind: 'money', title: '库存金额' },
  { group: 'stock', key: 'inTransitCount', kind: 'count', title: '在途账号', help: '时段结束时出售中的账号数' },
  { group: 'stock', key: 'inTransitCost', kind: 'money', title: '在途资金', help: '时段结束时出售中账号的回收价合计' },
]

/** Keys withheld from users without `account.cost`, in the service's order. */
export const COST_FIELD_KEYS: readonly string[] = [
  'costPrice',
  'cost',
  'totalCost',
  'stockCost',
  'recoveryCost',
  'avgRecoveryCost',
  'profit',
  'profitRate',
  'profitPendingCount',
  'avgProfit',
  'salesCost',
  'grossProfit',
  'grossProfitRate',
  'avgGrossProfit',
  'netProfit',
  'expectedProfit',
  'agedCost',
  'cashflow',
  'lossCount',
  'inTransitCost',
]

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
