// The store-sales panel: each store of the answer with the total row's amount and its share of
// the sum, largest first (equal amounts keep the order in which the service listed the stores).
import type { StatisticsReport } from './types'

export interface StoreShare {
  id: string
  name: string
  amount: number
  /** Percentage of the sum of amounts, 0 when the sum is 0. */
  share: number
}

const amountOf = (value: unknown) => {
  const n = Number(value)
  return value === undefined || value === null || value === '' || !Number.isFinite(n) ? 0 : n
}

export function storeShares(report: Pick<StatisticsReport, 'stores' | 'total'> | null | undefined): StoreShare[] {
  if (!report) return []
  const sales = report.total?.storeSales ?? {}
  const lines = report.stores.map((s, i) => ({ id: s.id, name: s.name, amount: amountOf(sales[s.id]), i }))
  const sum = lines.reduce((a, l) => a + l.amount, 0)
  return lines
    .sort((a, b) => b.amount - a.amount || a.i - b.i)
    .map(({ id, name, amount }) => ({ id, name, amount, share: sum > 0 ? (amount / sum) * 100 : 0 }))
}

/** The share as shown: one decimal and "%". */
export const shareText = (share: number) => `${share.toFixed(1)}%`
