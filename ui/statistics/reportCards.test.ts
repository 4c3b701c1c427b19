import { describe, expect, it } from 'vitest'
import { reportCards } from './reportCards'
import type { StatisticsReport } from './types'

const report: StatisticsReport = {
  rows: [
    { key: '2026-11-01', label: '11-01', recoveryCount: 2, salesAmount: '100.00', refundAmount: '10.00', compensationAmount: '5.50' },
    { key: '2026-11-02', label: '11-02', recoveryCount: 1, refundAmount: '0.10', compensationAmount: '0.20' },
  ],
  total: {
    key: 'total',
    label: '合计',
    recoveryCount: 3,
    recoveryCost: '1280.00',
    salesCount: 4,
    salesAmount: '100.00',
    grossProfit: '40.00',
    profit: '30.00',
    profitRate: 0.3,
    cashflow: '-1195.80',
    refundAmount: '10.10',
    compensationAmount: '5.70',
    stockCount: 7,
    inTransitCount: 2,
    inTransitCost: '300.00',
  },
  stores: [],
}

describe('report cards', () => {
  it.each([
    [
      'with account.cost',
      true,
      [
        ['recoveryCount', 3, '回收价 ¥1,280.00'],
        ['salesAmount', '100.00', '销售 4 单'],
        ['grossProfit', '40.00', '亏损 0 单'],
        ['profit', '30.00', '净利润率 30.00%'],
        ['cashflow', '-1195.80', '期末在途 ¥300.00'],
        ['refundAmount', 15.8, '退款 ¥10.10 · 赔偿 ¥5.70'],
      ],
    ],
    [
      'without account.cost',
      false,
      [
        ['recoveryCount', 3, undefined],
        ['salesAmount', '100.00', '销售 4 单'],
        ['refundAmount', 15.8, '退款 ¥10.10 · 赔偿 ¥5.70'],
        ['stockCount', 7, '在途 2 个'],
      ],
    ],
  ])('%s', (_name, canCost, expected) => {
    expect(reportCards(report, canCost).map((c) => [c.key, c.value, c.note])).toEqual(expected)
  })

  it('draws sparklines over the period rows, absent as 0 and the refund card as the sum', () => {
    const cards = Object.fromEntries(reportCards(report, true).map((c) => [c.key, c]))
    expect(cards.recoveryCount.spark).toEqual([2, 1])
    expect(cards.salesAmount.spark).toEqual([100, 0])
    expect(cards.refundAmount.spark).toEqual([15.5, 0.3])
    expect(cards.refundAmount.sparkLabels).toEqual(['11-01', '11-02'])
    expect([cards.recoveryCount.color, cards.refundAmount.tone]).toEqual(['stat-recovery', 'pink'])
  })

  it('has no values before the first answer', () => {
    expect(reportCards(null, false).map((c) => c.value)).toEqual([undefined, undefined, undefined, undefined])
  })
})
