import { describe, expect, it } from 'vitest'
import { composeTime, hourDisabled, isoToLocal, localToIso, minuteDisabled, offsetText, pickDate, pickerBase, pickMinute } from './dateTime'

describe('date and time texts', () => {
  it('TimePicker composition', () => {
    expect(composeTime('', { minute: 5 })).toBe('00:05')
    expect(composeTime('09:30', { hour: 7 })).toBe('07:30')
  })

  it('DateTimePicker clamps and disables by [min, max]', () => {
    const min = '2025-03-08T10:30'
    const base = '2025-03-08T12:00'
    expect(hourDisabled(base, 9, min)).toBe(true)
    expect(hourDisabled(base, 10, min)).toBe(false)
    expect(minuteDisabled('2025-03-08T10:00', 29, min)).toBe(true)
    expect(minuteDisabled('2025-03-08T10:00', 30, min)).toBe(false)
    expect(pickDate('2025-03-09T09:00', '2025-03-08', min)).toBe(min)
    // min and max inside one hour: that hour stays pickable
    expect(hourDisabled('2025-03-08T10:35', 10, '2025-03-08T10:30', '2025-03-08T10:40')).toBe(false)
    // bounds with seconds and offset are reduced before comparing
    expect(pickMinute('2025-03-08T10:00', 0, '2025-03-08T10:30:00+08:00')).toBe('2025-03-08T10:30')
  })

  it('an empty picker starts from now, clamped', () => {
    const now = new Date(2025, 0, 1, 8, 15)
    expect(pickerBase('', undefined, undefined, now)).toBe('2025-01-01T08:15')
    expect(pickerBase('', '2025-02-01T00:00', undefined, now)).toBe('2025-02-01T00:00')
  })

  it('DateTimeInput writes seconds and the local offset, never Z', () => {
    const iso = localToIso('2025-03-08T09:05')!
    expect(iso.startsWith('2025-03-08T09:05:00')).toBe(true)
    expect(iso).toMatch(/[+-]\d{2}:\d{2}$/)
    expect(iso.endsWith(offsetText(new Date(2025, 2, 8, 9, 5)))).toBe(true)
    expect(localToIso('')).toBeUndefined()
    expect(isoToLocal('nonsense')).toBe('')
    expect(isoToLocal(iso)).toBe('2025-03-08T09:05')
  })

  it.each([
    ['Asia/Shanghai', '2025-03-08T09:05', '2025-03-08T09:05:00+08:00'],
    ['America/New_York', '2025-03-08T09:05', '2025-03-08T09:05:00-05:00'],
    ['America/New_York', '2025-07-01T09:05', '2025-07-01T09:05:00-04:00'],
  ])('in %s, %s is written as %s', (tz, local, iso) => {
    const saved = process.env.TZ
    process.env.TZ = tz
    try {
      expect(localToIso(local)).toBe(iso)
      expect(isoToLocal(iso)).toBe(local)
    } finally {
      if (saved === undefined) delete process.env.TZ
      else process.env.TZ = saved
    }
  })
})
