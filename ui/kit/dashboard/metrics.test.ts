import { describe, expect, it } from 'vitest'
import { changeTone, formatMetric, formatYmd, metricChange, sparkVisible, ymdDaysAgo, type MetricKind } from './metrics'

describe('formatMetric', () => {
  it.each<[unknown, MetricKind, string]>([
    ['', 'money', '—'],
    [null, 'count', '—'],
    [undefined, 'rate', '—'],
    ['abc', 'count', 'abc'],
    [0.5, 'rate', '50.00%'],
    ['0.256', 'rate', '25.60%'],
    [3, 'days', '3.0'],
    [12.345, 'days', '12.3'],
    ['1280.00', 'money', '¥1,280.00'],
    [1280, 'money', '¥1,280.00'],
    ['-35.5', 'money', '¥-35.50'],
    ['0.00', 'money', '¥0.00'],
    [1234567, 'count', '1,234,567'],
    [0, 'count', '0'],
    ['10086', 'text', '10086'],
  ])('%j as %s reads %s', (value, kind, text) => {
    expect(formatMetric(value, kind)).toBe(text)
  })
})

describe('metricChange', () => {
  it.each<[unknown, unknown, MetricKind, ReturnType<typeof metricChange>]>([
    [0.3, 0.25, 'rate', { text: '+5.00 个百分点', trend: 1 }],
    [0.2, 0.25, 'rate', { text: '-5.00 个百分点', trend: -1 }],
    [0.25, 0, 'rate', { text: '+25.00 个百分点', trend: 1 }],
    [5, 0, 'count', undefined],
    ['12.00', '0.00', 'money', undefined],
    [90, 100, 'money', { text: '-10.0%', trend: -1 }],
    ['150.00', '100.00', 'money', { text: '+50.0%', trend: 1 }],
    [7, 7, 'count', { text: '+0.0%', trend: 0 }],
    // against a loss the change is measured on its size
    ['-50.00', '-100.00', 'money', { text: '+50.0%', trend: 1 }],
    // float noise is no change
    [0.1 + 0.2, 0.3, 'rate', { text: '+0.00 个百分点', trend: 0 }],
    [undefined, 100, 'money', undefined],
    [5, '', 'count', undefined],
    ['abc', 5, 'count', undefined],
  ])('(%j, %j, %s)', (value, previous, kind, change) => {
    expect(metricChange(value, previous, kind)).toEqual(change)
  })
})

describe('badge tone and sparkline', () => {
  it.each([
    [1, false, 'better'],
    [-1, false, 'worse'],
    [1, true, 'worse'],
    [-1, true, 'better'],
    [0, false, 'muted'],
    [0, true, 'muted'],
  ] as const)('trend %d inverse %s is %s', (trend, inverse, tone) => {
    expect(changeTone(trend, inverse)).toBe(tone)
  })

  it.each([
    [[5, 5, 5], false],
    [[5], false],
    [[], false],
    [undefined, false],
    [[0, 1], true],
    [[3, 3, 4], true],
  ])('%j drawn: %s', (values, shown) => {
    expect(sparkVisible(values)).toBe(shown)
  })
})

describe('day keys', () => {
  it('pads month and day and counts back across months and years in local time', () => {
    expect(formatYmd(new Date(2026, 0, 5, 23, 59))).toBe('2026-01-05')
    expect(formatYmd(new Date(2026, 11, 31, 0, 0))).toBe('2026-12-31')
    const now = new Date(2026, 2, 1, 0, 30)
    expect(ymdDaysAgo(0, now)).toBe('2026-03-01')
    expect(ymdDaysAgo(1, now)).toBe('2026-02-28')
    expect(ymdDaysAgo(60, now)).toBe('2025-12-31')
    expect(ymdDaysAgo(0)).toBe(formatYmd(new Date()))
  })
})
