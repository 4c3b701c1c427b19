import { afterEach, describe, expect, it } from 'vitest'
import {
  bodyNote,
  dash,
  dateTimeText,
  dayInstant,
  headerLines,
  listQuery,
  sizeText,
  slowDuration,
  statDuration,
  wholeDuration,
} from './format'

describe('durations', () => {
  it('print per page', () => {
    const cases: Array<[(ms: unknown) => string, unknown, string]> = [
      [slowDuration, 12.345, '12.35 ms'],
      [slowDuration, 1000, '1000.00 ms'],
      [statDuration, 3.456, '3.5 ms'],
      [statDuration, 12.6, '13 ms'],
      [statDuration, 10, '10 ms'],
      [statDuration, 0, '0.0 ms'],
      [wholeDuration, 123.6, '124 ms'],
      [wholeDuration, 0, '0 ms'],
      [slowDuration, undefined, '—'],
    ]
    for (const [fn, ms, text] of cases) expect([fn.name, ms, fn(ms)]).toEqual([fn.name, ms, text])
  })
})

describe('sizes, headers and empty values', () => {
  it('print bytes below 1024, kilobytes from there', () => {
    expect([0, 1023, 1024, 1536, 3 * 1024 * 1024].map(sizeText)).toEqual(['0 B', '1023 B', '1.0 KB', '1.5 KB', '3072.0 KB'])
    expect([
      bodyNote(1536, false, '超出保存上限已截断'),
      bodyNote(1048576, true, '超出保存上限已截断'),
      bodyNote(2048, true, '超过 1 MB 已截断', true),
    ]).toEqual(['1.5 KB', '1024.0 KB · 超出保存上限已截断', '2.0 KB · 超过 1 MB 已截断 · Base64'])
  })

  it('lists one header line per value, names sorted', () => {
    expect(headerLines({ b: ['2'], a: ['1', '3'] })).toEqual(['a: 1', 'a: 3', 'b: 2'])
    expect(headerLines({})).toEqual([])
    expect(headerLines(undefined)).toEqual([])
  })

  it('shows "—" for empty values and for what is not a date', () => {
    expect([dash(''), dash('  '), dash(null), dash(undefined), dash(0), dash('x')]).toEqual(['—', '—', '—', '—', '0', 'x'])
    expect([dateTimeText(''), dateTimeText('soon'), dateTimeText(undefined), dateTimeText({})]).toEqual(['—', '—', '—', '—'])
    expect(dateTimeText('2026-01-02T03:04:05.000Z')).not.toBe('—')
  })
})

describe('date-range days as instants', () => {
  const tz = process.env.TZ
  afterEach(() => {
    process.env.TZ = tz
  })

  it('sends one calendar day as 24 hours less one millisecond, in UTC', () => {
    for (const zone of ['Asia/Shanghai', 'UTC', 'America/New_York']) {
      process.env.TZ = zone
      const from = dayInstant('2026-03-01', 'from')!
      const to = dayInstant('2026-03-01', 'to')!
      expect(from.endsWith('Z') && to.endsWith('Z')).toBe(true)
      expect(Date.parse(to) - Date.parse(from)).toBe(24 * 3600 * 1000 - 1)
    }
    process.env.TZ = 'Asia/Shanghai'
    expect(listQuery({ from: '2026-03-01', to: '2026-03-02' })).toEqual({
      from: '2026-02-28T16:00:00.000Z',
      to: '2026-03-02T15:59:59.999Z',
    })
  })

  it('trims texts and leaves out empty values', () => {
    expect(
      listQuery({ keyword: '  a b ', tenantId: '   ', code: '', minDurationMs: 500, page: 2, pageSize: 50, from: 'bad', x: null }),
    ).toEqual({
      keyword: 'a b',
      minDurationMs: 500,
      page: 2,
      pageSize: 50,
    })
  })
})
