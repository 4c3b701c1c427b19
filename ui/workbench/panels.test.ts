import { describe, expect, it } from 'vitest'
import { metricCards } from './metricCards'
import { stockDetails, stockHeadline, stockSegments, stockStatusRows } from './stockPanel'
import { peakPoint, trendChart, trendSummary } from './trend'
import type { RecentPoint, StockSnapshot, WorkbenchData } from './types'

const data = (over: Partial<WorkbenchData> = {}): WorkbenchData => ({
  from: '2026-12-12',
  to: '2026-12-18',
  compareFrom: '2026-12-05',
  compareTo: '2026-12-11',
  updatedAt: '2026-12-18T02:00:00Z',
  metrics: {
    salesAmount: { value: '1280.00', previous: '1000.00' },
    grossProfit: { value: '300.00', previous: '0.00' },
    netProfit: { value: '200.00', previous: '250.00' },
    recoveryCount: { value: 4, previous: 0 },
    cashflow: { value: '-20.00', previous: '-10.00' },
    refundAmount: { value: '50.00', previous: '25.00' },
  },
  current: {
    salesCount: 3,
    grossProfitRate: 0.25,
    grossLossCount: 1,
    netPendingCount: 2,
    recoveryCost: '400.00',
    avgRecoveryCost: '100.00',
    recoveryStaff: 2,
    refundCount: 1,
  },
  today: { salesAmount: '80.00' },
  trend: {
    points: [
      { label: '12-16', future: false, salesAmount: '100.00', recoveryCount: 1 },
      { label: '12-17', future: false, recoveryCount: 3 },
      { label: '12-18', future: true },
    ],
  },
  stock: stock(),
  recent: { points: [] },
  rankings: { today: {}, month: {} },
  games: [],
  stores: [],
  ...over,
})

function stock(over: Partial<StockSnapshot> = {}): StockSnapshot {
  return {
    stockCount: 8,
    problemCount: 1,
    stockCost: '800.00',
    stockCostKnown: 6,
    listedCount: 5,
    listedValue: '1500.00',
    expectedCounted: 4,
    expectedProfit: '300.00',
    inTransitCount: 2,
    inTransitCost: '200.00',
    coverageRate: 0.5,
    avgAge: 12.25,
    agedCount: 3,
    statuses: [
      { label: '出售中', count: 2, stockCost: '200.00' },
      { label: '已上架', count: 4, stockCost: '400.00' },
      { label: '待上架', count: 1, stockCost: '100.00' },
      { label: '问题号', count: 1, stockCost: '100.00' },
    ],
    ...over,
  }
}

describe('metric cards', () => {
  it('shows six cards with cost, three and the staff note without', () => {
    const all = metricCards(data(), { cost: true, range: 'last7' })
    expect(all.map((c) => c.key)).toEqual(['salesAmount', 'grossProfit', 'netProfit', 'recoveryCount', 'cashflow', 'refundAmount'])
    expect(all.map((c) => c.note)).toEqual([
      '成交 3 个 · 今日 ¥80.00',
      '毛利率 25.00% · 亏损 1 个',
      '费用待确认 2 笔未计入',
      '回收价 ¥400.00 · 均价 ¥100.00',
      '成交额 − 回收价 − 退款',
      '1 笔',
    ])
    const plain = metricCards(data(), { cost: false, range: 'last7' })
    expect(plain.map((c) => c.label)).toEqual(['成交额', '回收', '退款'])
    expect(plain[1].note).toBe('2 位人员参与')
  })

  it('leaves out the "今日" part in range today and the badge when the previous value is 0', () => {
    const cards = metricCards(data(), { cost: true, range: 'today' })
    const byKey = Object.fromEntries(cards.map((c) => [c.key, c]))
    expect(byKey.salesAmount.note).toBe('成交 3 个')
    expect(byKey.grossProfit.change).toBeUndefined()
    expect(byKey.recoveryCount.change).toBeUndefined()
    expect(byKey.salesAmount.change).toEqual({ text: '+28.0%', trend: 1 })
    expect(byKey.refundAmount).toMatchObject({ inverse: true, change: { text: '+100.0%', trend: 1 } })
    expect(byKey.cashflow.change).toEqual({ text: '-100.0%', trend: -1 })
  })

  it('titles the change with the previous value and unit, sparks the days so far with absent values as 0', () => {
    const byKey = Object.fromEntries(metricCards(data(), { cost: true, range: 'last7' }).map((c) => [c.key, c]))
    expect(byKey.salesAmount.changeTitle).toBe('上一周期 ¥1,000.00')
    expect(byKey.recoveryCount.changeTitle).toBe('上一周期 0 个')
    expect(byKey.salesAmount.spark).toEqual([100, 0])
    expect(byKey.recoveryCount.spark).toEqual([1, 3])
    expect(byKey.salesAmount.sparkLabels).toEqual(['12-16', '12-17'])
    expect(byKey.salesAmount.sparkFormat(100)).toBe('¥100.00')
    expect(byKey.salesAmount.sparkClass).toBe('text-stat-sales')
    const unknown = metricCards(data({ metrics: { recoveryCount: { value: 2, previous: '' } } }), { cost: false, range: 'today' })
    expect(unknown.find((c) => c.key === 'recoveryCount')!.changeTitle).toBe('上一周期 —')
    expect(unknown.find((c) => c.key === 'salesAmount')!.value).toBe('—')
  })
})

describe('stock panel', () => {
  it('sizes segments by share and lists every status with its share and, with cost, its capital', () => {
    expect(stockSegments(stock()).map((s) => [s.label, s.share])).toEqual([
      ['出售中', 0.25],
      ['已上架', 0.5],
      ['待上架', 0.125],
      ['问题号', 0.125],
    ])
    expect(stockStatusRows(stock(), true)[0]).toMatchObject({ shareText: '25.0%', costText: '¥200.00', colorClass: 'bg-data-green' })
    expect(stockStatusRows(stock(), false)[0].costText).toBeUndefined()
  })

  it('draws no segments and "0.0%" shares without stock', () => {
    const empty = stock({
      stockCount: 0,
      problemCount: 0,
      statuses: ['出售中', '已上架', '待上架', '问题号'].map((label) => ({ label, count: 0 })),
    })
    expect(stockSegments(empty)).toEqual([])
    expect(stockStatusRows(empty, false).map((r) => r.shareText)).toEqual(['0.0%', '0.0%', '0.0%', '0.0%'])
  })

  it('keeps capital figures for cost holders only', () => {
    expect(stockHeadline(stock(), true).map((i) => [i.label, i.value, i.note])).toEqual([
      ['在库账号', '8', '可售 7 · 问题 1'],
      ['资金占用', '¥800.00', '按回收价合计，已知 6/8 个'],
    ])
    expect(stockHeadline(stock(), false).map((i) => i.label)).toEqual(['在库账号'])
    expect(stockDetails(stock(), true).map((i) => i.label)).toEqual([
      '挂牌总值',
      '预计毛利',
      '在途资金',
      '已上架率',
      '平均库龄',
      '超 30 天',
    ])
    const plain = stockDetails(stock(), false)
    expect(plain.map((i) => [i.label, i.value])).toEqual([
      ['挂牌总值', '¥1,500.00'],
      ['已上架率', '50.00%'],
      ['平均库龄', '12.3'],
      ['超 30 天', '3'],
    ])
    expect(plain[3].tone).toBe('text-data-orange-ink')
    expect(
      stockDetails(stock({ agedCount: 0, avgAge: undefined }), false)
        .slice(2)
        .map((i) => [i.value, i.tone]),
    ).toEqual([
      ['—', undefined],
      ['0', undefined],
    ])
  })
})

describe('30-day trend', () => {
  const p = (label: string, recoveryCount: number, salesCount: number, extra: Partial<RecentPoint> = {}): RecentPoint => ({
    label,
    future: false,
    recoveryCount,
    salesCount,
    salesAmount: '0.00',
    ...extra,
  })

  it('takes the first strictly greatest point as the peak, none when nothing is above 0', () => {
    const points = [p('a', 1, 0), p('b', 3, 0), p('c', 3, 0), p('d', 2, 0)]
    expect(peakPoint(points, (x) => x.recoveryCount)?.label).toBe('b')
    expect(peakPoint(points, (x) => x.salesCount)).toBeUndefined()
  })

  it('sums and averages the days, and says when nothing was recovered or sold', () => {
    const points = [
      p('11-19', 0, 2, { salesAmount: '20.00' }),
      p('11-20', 0, 4, { salesAmount: '90.50' }),
      { ...p('11-21', 9, 9), future: true },
    ]
    expect(trendSummary(points, true).map((i) => [i.label, i.value, i.note])).toEqual([
      ['近30天回收', '0', '日均 0.0 · 有回收 0 天'],
      ['近30天成交', '6', '日均 3.0'],
      ['回收高峰', '—', '近30天没有回收'],
      ['成交高峰', '11-20', '4 个 · ¥90.50'],
    ])
    const recovered = [p('11-19', 2, 0, { recoveryCost: '150.00' })]
    expect(trendSummary(recovered, true)[2].note).toBe('2 个 · ¥150.00')
    expect(trendSummary(recovered, false)[2].note).toBe('2 个')
    expect(trendSummary([], false)[3].note).toBe('近30天没有成交')
  })

  it('charts counts, or amounts with the recovery cost only for cost holders', () => {
    const points = [p('11-19', 1, 2, { salesAmount: '20.00', recoveryCost: '5.00' }), p('11-20', 0, 1, { salesAmount: '9.00' })]
    const counts = trendChart(points, 'count', false)
    expect(counts.series).toEqual([
      { name: '回收', color: 'stat-recovery' },
      { name: '成交', color: 'stat-sales' },
    ])
    expect(counts.money).toBe(false)
    expect(counts.points.slice(0, 2)).toEqual([
      { series: '回收', x: '11-19', y: 1 },
      { series: '成交', x: '11-19', y: 2 },
    ])
    const amounts = trendChart(points, 'amount', true)
    expect(amounts.series.map((s) => s.name)).toEqual(['回收价', '成交额'])
    expect(amounts.points.filter((x) => x.series === '回收价').map((x) => x.y)).toEqual([5, 0])
    expect(trendChart(points, 'amount', false).series.map((s) => s.name)).toEqual(['成交额'])
  })
})
