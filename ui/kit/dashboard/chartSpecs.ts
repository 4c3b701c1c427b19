// Chart specs of the dashboards: grouped bars and lines over {series, x, y} points.
import { formatMetric } from './metrics'
import { tokenColor } from './chartTheme'

export interface ChartPoint {
  series: string
  x: string
  y: number
}

/** A series of a chart; `color` names a colour token of the theme ("stat-sales", ...). */
export interface ChartSeries {
  name: string
  color: string
}

export type ChartSpec = Record<string, unknown>

/** Value labels stay readable up to this many points; beyond it they would overlap. */
export const MAX_LABELLED_POINTS = 32

function valueText(y: number, money: boolean): string {
  return money ? formatMetric(y, 'money') : String(y)
}

function frame(points: readonly ChartPoint[], series: readonly ChartSeries[], money: boolean) {
  const xs: string[] = []
  const seen = new Set<string>()
  for (const p of points) {
    if (!seen.has(p.x)) {
      seen.add(p.x)
      xs.push(p.x)
    }
  }
  const data = (name: string) => {
    const byX = new Map(points.filter((p) => p.series === name).map((p) => [p.x, p.y]))
    return xs.map((x) => (byX.has(x) ? byX.get(x)! : null))
  }
  const spec: ChartSpec = {
    color: series.map((s) => tokenColor(s.color)),
    legend: { top: 0, left: 'left', data: series.map((s) => s.name) },
    grid: { left: 8, right: 8, top: 36, bottom: 8, containLabel: true },
    tooltip: {
      trigger: 'item',
      formatter: (p: { seriesName?: string; value?: unknown }) => `${p.seriesName ?? ''} ${valueText(Number(p.value ?? 0), money)}`,
    },
    xAxis: { type: 'category', data: xs },
    // counts are whole: no ticks between them
    yAxis: { type: 'value', minInterval: money ? 0 : 1, axisLabel: { formatter: (v: number) => (money ? `¥${v}` : String(v)) } },
  }
  return { spec, data }
}

/** Grouped vertical bars: x groups, one bar per series; value labels on top up to 32 points. */
export function buildBarSpec(points: readonly ChartPoint[], series: readonly ChartSeries[], money: boolean): ChartSpec {
  const { spec, data } = frame(points, series, money)
  const labelled = points.length <= MAX_LABELLED_POINTS
  spec.series = series.map((s) => ({
    name: s.name,
    type: 'bar',
    data: data(s.name),
    // 4 px between the bars of a group at the full bar width of 20 px
    barGap: '20%',
    barMaxWidth: 20,
    label: {
      show: labelled,
      position: 'top',
      formatter: (p: { value?: unknown }) => {
        const y = Number(p.value ?? 0)
        return y === 0 ? '' : valueText(y, money)
      },
    },
  }))
  return spec
}

/** Lines per series with visible points, the same axes, colours, legend and tooltip as the bars. */
export function buildLineSpec(points: readonly ChartPoint[], series: readonly ChartSeries[], money: boolean): ChartSpec {
  const { spec, data } = frame(points, series, money)
  spec.series = series.map((s) => ({ name: s.name, type: 'line', data: data(s.name), showSymbol: true, label: { show: false } }))
  return spec
}
