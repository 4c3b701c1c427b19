import { describe, expect, it } from 'vitest'
import { enabledTone, metricValueText, priceText, readableDate, readableDay, tableText, toneClass, tones } from './display'

describe('display helpers', () => {
  it.each([
    ['12.5', '¥12.50'],
    ['abc', '¥abc'],
    [0, '—'],
    ['0', '¥0.00'],
    [null, '—'],
    [undefined, '—'],
    ['', '—'],
    [3, '¥3.00'],
  ])('priceText(%j) = %s', (value, text) => {
    expect(priceText(value)).toBe(text)
  })

  it('readableDate shows a zh-CN local date-time, "—" when empty', () => {
    const iso = '2025-03-08T09:05:00+08:00'
    expect(readableDate(iso)).toBe(new Date(iso).toLocaleString('zh-CN', { hour12: false }))
    expect(readableDate(iso)).toMatch(/^2025\/3\/8/)
    for (const v of [null, undefined, '', 0]) expect(readableDate(v)).toBe('—')
  })

  it('readableDate and readableDay give the same text as the Date methods, midnight and dates as numbers included', () => {
    for (const v of ['2025-12-31T16:00:00Z', '2026-01-01T00:00:00.000Z', '2025-06-01T23:59:59+08:00', 1767225600000]) {
      expect(readableDate(v)).toBe(new Date(v).toLocaleString('zh-CN', { hour12: false }))
      expect(readableDay(v)).toBe(new Date(v).toLocaleDateString('zh-CN'))
    }
    expect([readableDate('not a date'), readableDay('not a date'), readableDay('')]).toEqual(['not a date', 'not a date', '—'])
  })

  it('tableText, tones and metric values', () => {
    expect([tableText(null), tableText(''), tableText(0), tableText('x')]).toEqual(['—', '—', '0', 'x'])
    expect(enabledTone(true)).toBe(tones.green)
    expect(enabledTone(false)).toBe(tones.grey)
    expect(toneClass('nope')).toBe('')
    expect(toneClass('brand')).toContain('bg-primary/10')
    expect(metricValueText(5, true, true)).toBe('—')
    expect(metricValueText(5, true, false)).toBe('…')
    expect(metricValueText(5)).toBe('5')
  })
})
