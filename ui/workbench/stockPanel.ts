// The stock snapshot: figures, the bar of statuses and their shares.
import { formatMetric, type OverviewSummaryItem } from '@/kit'
import type { WorkbenchStockLabel } from '@/core'
import type { StockSnapshot } from './types'

/** Colour of a status in the bar and the list. */
export const STATUS_COLORS: Record<WorkbenchStockLabel, string> = {
  出售中: 'bg-data-green',
  已上架: 'bg-data-blue',
  待上架: 'bg-data-cyan',
  问题号: 'bg-stat-refund',
}

export interface StockStatusRow {
  label: string
  count: number
  /** 0..1 of the stock; 0 without stock. */
  share: number
  shareText: string
  colorClass: string
  costText?: string
}

/** One row per status in the service's order, shares of the stock count. */
export function stockStatusRows(stock: StockSnapshot, cost: boolean): StockStatusRow[] {
  return (stock.statuses ?? []).map((s) => {
    const share = stock.stockCount > 0 ? s.count / stock.stockCount : 0
    return {
      label: s.label,
      count: s.count,
      share,
      shareText: `${(share * 100).toFixed(1)}%`,
      colorClass: STATUS_COLORS[s.label as WorkbenchStockLabel] ?? 'bg-muted-foreground',
      costText: cost ? formatMetric(s.stockCost, 'money') : undefined,
    }
  })
}

/** The bar's segments: statuses with accounts, as wide as their share. */
export function stockSegments(stock: StockSnapshot): StockStatusRow[] {
  return stockStatusRows(stock, false).filter((r) => r.count > 0 && r.share > 0)
}

export function stockHeadline(stock: StockSnapshot, cost: boolean): OverviewSummaryItem[] {
  const items: OverviewSummaryItem[] = [
    {
      key: 'stockCount',
      label: '在库账号',
      value: formatMetric(stock.stockCount, 'count'),
      unit: '个',
      note: `可售 ${stock.stockCount - stock.problemCount} · 问题 ${stock.problemCount}`,
    },
  ]
  if (cost)
    items.push({
      key: 'stockCost',
      label: '资金占用',
      value: formatMetric(stock.stockCost, 'money'),
      note: `按回收价合计，已知 ${stock.stockCostKnown ?? 0}/${stock.stockCount} 个`,
    })
  return items
}

export function stockDetails(stock: StockSnapshot, cost: boolean): OverviewSummaryItem[] {
  const items: OverviewSummaryItem[] = [
    {
      key: 'listedValue',
      label: '挂牌总值',
      value: formatMetric(stock.listedValue, 'money'),
      help: `按报价合计，${stock.listedCount} 个有报价`,
    },
  ]
  if (cost)
    items.push(
      {
        key: 'expectedProfit',
        label: '预计毛利',
        value: formatMetric(stock.expectedProfit, 'money'),
        help: `报价 − 回收价，${stock.expectedCounted ?? 0} 个可算`,
      },
      {
        key: 'inTransitCost',
        label: '在途资金',
        value: formatMetric(stock.inTransitCost, 'money'),
        help: `出售中 ${stock.inTransitCount} 个的回收价`,
      },
    )
  items.push(
    { key: 'coverageRate', label: '已上架率', value: formatMetric(stock.coverageRate, 'rate'), help: '可售号至少上了一家店' },
    { key: 'avgAge', label: '平均库龄', value: formatMetric(stock.avgAge, 'days'), unit: '天' },
    {
      key: 'agedCount',
      label: '超 30 天',
      value: formatMetric(stock.agedCount, 'count'),
      unit: '个',
      tone: stock.agedCount > 0 ? 'text-data-orange-ink' : undefined,
    },
  )
  return items
}
