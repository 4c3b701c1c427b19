// The 30-day trend: sums, daily averages, peaks and the chart's series.
import { formatMetric, type ChartPoint, type ChartSeries, type OverviewSummaryItem } from '@/kit'
import type { RecentPoint } from './types'

export type TrendView = 'count' | 'amount'

/** The first point with the greatest value (a later one only when strictly greater); none unless above 0. */
export function peakPoint<P>(points: readonly P[], measure: (p: P) => number): P | undefined {
  let best: P | undefined
  let top = 0
  for (const p of points) {
    const v = measure(p)
    if (v > top) {
      top = v
      best = p
    }
  }
  return best
}

const num = (v: unknown) => Number(v ?? 0) || 0
const sum = (points: readonly RecentPoint[], f: (p: RecentPoint) => number) => points.reduce((s, p) => s + f(p), 0)

export function trendSummary(all: readonly RecentPoint[], cost: boolean): OverviewSummaryItem[] {
  const points = all.filter((p) => !p.future)
  const n = Math.max(1, points.length)
  const recovered = sum(points, (p) => p.recoveryCount)
  const sold = sum(points, (p) => p.salesCount)
  const recoveryPeak = peakPoint(points, (p) => p.recoveryCount)
  const salesPeak = peakPoint(points, (p) => p.salesCount)
  return [
    {
      key: 'recovered',
      label: '近30天回收',
      value: formatMetric(recovered, 'count'),
      unit: '个',
      note: `日均 ${(recovered / n).toFixed(1)} · 有回收 ${points.filter((p) => p.recoveryCount > 0).length} 天`,
    },
    { key: 'sold', label: '近30天成交', value: formatMetric(sold, 'count'), unit: '个', note: `日均 ${(sold / n).toFixed(1)}` },
    {
      key: 'recoveryPeak',
      label: '回收高峰',
      value: recoveryPeak?.label ?? '—',
      note: recoveryPeak
        ? `${recoveryPeak.recoveryCount} 个${cost ? ` · ${formatMetric(recoveryPeak.recoveryCost ?? '0', 'money')}` : ''}`
        : '近30天没有回收',
    },
    {
      key: 'salesPeak',
      label: '成交高峰',
      value: salesPeak?.label ?? '—',
      note: salesPeak ? `${salesPeak.salesCount} 个 · ${formatMetric(salesPeak.salesAmount, 'money')}` : '近30天没有成交',
    },
  ]
}

/** The chart's points and series for a view; amounts are money, the recovery cost only with the cost permission. */
export function trendChart(
  all: readonly RecentPoint[],
  view: TrendView,
  cost: boolean,
): { points: ChartPoint[]; series: ChartSeries[]; money: boolean } {
  const points = all.filter((p) => !p.future)
  const lines: { name: string; color: string; value: (p: RecentPoint) => number }[] =
    view === 'count'
      ? [
          { name: '回收', color: 'stat-recovery', value: (p) => p.recoveryCount },
          { name: '成交', color: 'stat-sales', value: (p) => p.salesCount },
        ]
      : [
          ...(cost ? [{ name: '回收价', color: 'stat-recovery', value: (p: RecentPoint) => num(p.recoveryCost) }] : []),
          { name: '成交额', color: 'stat-sales', value: (p) => num(p.salesAmount) },
        ]
  return {
    points: points.flatMap((p) => lines.map((l) => ({ series: l.name, x: p.label, y: l.value(p) }))),
    series: lines.map((l) => ({ name: l.name, color: l.color })),
    money: view === 'amount',
  }
}
