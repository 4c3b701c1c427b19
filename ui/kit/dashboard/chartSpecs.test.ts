import { describe, expect, it } from 'vitest'
import { buildBarSpec, buildLineSpec, type ChartPoint } from './chartSpecs'

const series = [
  { name: '回收', color: 'stat-recovery' },
  { name: '成交', color: 'stat-sales' },
]
const days = (n: number): ChartPoint[] => Array.from({ length: n }, (_, i) => ({ series: '回收', x: `d${i}`, y: i }))

type Bar = { name: string; type: string; data: (number | null)[]; label: { show: boolean; formatter: (p: { value: unknown }) => string } }
const bars = (spec: Record<string, unknown>) => spec.series as Bar[]
const axis = (spec: Record<string, unknown>) => spec.yAxis as { axisLabel: { formatter: (v: number) => string } }

describe('buildBarSpec', () => {
  it('groups by x then series, fills missing pairs with nothing, colours by series token', () => {
    const spec = buildBarSpec(
      [
        { series: '回收', x: '03-01', y: 2 },
        { series: '成交', x: '03-01', y: 5 },
        { series: '成交', x: '03-02', y: 1 },
      ],
      series,
      false,
    )
    expect((spec.xAxis as { data: string[] }).data).toEqual(['03-01', '03-02'])
    expect(bars(spec).map((s) => [s.name, s.type, s.data])).toEqual([
      ['回收', 'bar', [2, null]],
      ['成交', 'bar', [5, 1]],
    ])
    expect(spec.color).toEqual(['var(--stat-recovery)', 'var(--stat-sales)'])
    expect((spec.legend as { data: string[] }).data).toEqual(['回收', '成交'])
  })

  it('labels values up to 32 points only, as money on money charts, nothing for 0', () => {
    expect(bars(buildBarSpec(days(32), series, false))[0].label.show).toBe(true)
    expect(bars(buildBarSpec(days(33), series, false))[0].label.show).toBe(false)
    const money = buildBarSpec(days(3), series, true)
    const label = bars(money)[0].label.formatter
    expect([label({ value: 1280 }), label({ value: 0 })]).toEqual(['¥1,280.00', ''])
    expect(axis(money).axisLabel.formatter(500)).toBe('¥500')
    const plain = buildBarSpec(days(3), series, false)
    expect([bars(plain)[0].label.formatter({ value: 7 }), axis(plain).axisLabel.formatter(500)]).toEqual(['7', '500'])
    const tooltip = (money.tooltip as { formatter: (p: object) => string }).formatter
    expect(tooltip({ seriesName: '回收价', value: 12.5 })).toBe('回收价 ¥12.50')
  })
})

describe('buildLineSpec', () => {
  it('draws lines with points and no labels on the same axes and colours', () => {
    const spec = buildLineSpec(days(40), series, true)
    expect(bars(spec).map((s) => [s.type, s.label.show])).toEqual([
      ['line', false],
      ['line', false],
    ])
    expect(spec.color).toEqual(['var(--stat-recovery)', 'var(--stat-sales)'])
    expect(axis(spec).axisLabel.formatter(3)).toBe('¥3')
  })
})
