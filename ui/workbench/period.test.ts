import { afterEach, describe, expect, it } from 'vitest'
import { formatYmd, ymdDaysAgo } from '@/kit'
import { afterFilterSearch, afterTabChange, headerLine, periodDays, periodQuery, updatedText, type PeriodState } from './period'

describe('period rules', () => {
  const today: PeriodState = { range: 'today' }

  it('"自定义" without dates takes the last seven days and loads; other tabs clear the dates', () => {
    const now = new Date(2026, 11, 18, 10, 0)
    const custom = afterTabChange({ range: 'today', gameId: 'g1' }, 'custom', now)
    expect(custom).toEqual({ range: 'custom', gameId: 'g1', from: '2026-12-12', to: '2026-12-18' })
    expect(periodQuery(custom)).toEqual({ range: 'custom', gameId: 'g1', from: '2026-12-12', to: '2026-12-18' })
    expect(afterTabChange({ range: 'today', from: '2026-01-01' }, 'custom', now)).toMatchObject({ from: '2026-01-01', to: '2026-12-18' })
    expect(afterTabChange(custom, 'last7', now)).toEqual({ range: 'last7', gameId: 'g1' })
    expect(afterTabChange(today, 'custom')).toMatchObject({ from: ymdDaysAgo(6), to: formatYmd(new Date()) })
  })

  it.each<[string, PeriodState, Record<string, unknown>, PeriodState]>([
    [
      'both dates make the range custom',
      today,
      { from: '2026-01-01', to: '2026-01-31' },
      { range: 'custom', from: '2026-01-01', to: '2026-01-31', gameId: undefined },
    ],
    [
      'clearing the dates on custom returns to today',
      { range: 'custom', from: '2026-01-01', to: '2026-01-31' },
      {},
      { range: 'today', gameId: undefined, from: undefined, to: undefined },
    ],
    [
      'one date alone keeps another tab',
      { range: 'month' },
      { from: '2026-01-01', gameId: 7 },
      { range: 'month', gameId: '7', from: '2026-01-01', to: undefined },
    ],
  ])('filter search: %s', (_name, state, values, next) => {
    expect(afterFilterSearch(state, values)).toEqual(next)
  })

  it('skips loading a custom range without both dates and sends the game as text', () => {
    expect(periodQuery({ range: 'custom', from: '2026-01-01' })).toBeUndefined()
    expect(periodQuery({ range: 'last30', gameId: '12', from: 'x', to: 'y' })).toEqual({ range: 'last30', gameId: '12' })
  })
})

describe('header line', () => {
  const zone = process.env.TZ
  afterEach(() => {
    process.env.TZ = zone
  })

  it('counts the days of the period and names the compared one', () => {
    expect(headerLine({ from: '2026-12-18', to: '2026-12-18', compareFrom: '2026-12-17', compareTo: '2026-12-17' })).toBe(
      '2026-12-18 至 2026-12-18 · 共 1 天 · 对比 2026-12-17 至 2026-12-17',
    )
    expect(periodDays('2025-12-19', '2026-12-18')).toBe(365)
  })

  it.each(['America/New_York', 'Europe/Berlin', 'Australia/Sydney'])('counts whole days across a daylight-saving change in %s', (tz) => {
    process.env.TZ = tz
    expect(periodDays('2026-03-01', '2026-03-31')).toBe(31)
    expect(periodDays('2026-10-01', '2026-11-30')).toBe(61)
    expect(periodDays('2026-04-01', '2026-04-07')).toBe(7)
  })

  it('reads the update time as month/day hour:minute with two digits', () => {
    const at = new Date(2026, 0, 5, 9, 7).toISOString()
    expect(updatedText(at)).toBe('更新于 01/05 09:07')
    expect(updatedText('nonsense')).toBe('')
  })
})
