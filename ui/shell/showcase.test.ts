import { describe, expect, it } from 'vitest'
import {
  FEED_LIMIT,
  countUpValue,
  feedAgeText,
  feedEvents,
  formatThousands,
  initialFeed,
  pushFeed,
  sparkline,
  visibleCards,
} from './showcase'

describe('live showcase', () => {
  it('counts up with cubic easing over 1400 ms', () => {
    expect(countUpValue(342, 0)).toBe(0)
    expect(countUpValue(342, 700)).toBe(Math.round(342 * (1 - 0.5 ** 3)))
    expect(countUpValue(342, 1400)).toBe(342)
    expect(countUpValue(342, 5000)).toBe(342)
    expect(formatThousands(1284)).toBe('1,284')
  })

  it('draws trend lines in a 72 × 26 box, flat lines counting a range of 1', () => {
    expect(sparkline([0, 10]).line).toBe('0.0,23.0 72.0,3.0')
    expect(sparkline([5, 5, 5]).line).toBe('0.0,23.0 36.0,23.0 72.0,23.0')
    expect(sparkline([1, 2]).area).toBe('0.0,26.0 0.0,23.0 72.0,3.0 72.0,26.0')
  })

  it('starts the feed with 20 entries offset by three events, then cycles from the first', () => {
    const now = 10_000_000
    let feed = initialFeed(now)
    expect(feed).toHaveLength(20)
    expect(feed[0].event).toBe(feedEvents[3])
    expect(feed[9].event).toBe(feedEvents[0])
    expect(now - feed[19].at).toBe(68 * 60000)
    for (let step = 0; step < 6; step++) feed = pushFeed(feed, step, now + step, 100 + step)
    expect(feed).toHaveLength(FEED_LIMIT)
    expect(feed[0].event).toBe(feedEvents[5])
    expect(feed[0].fresh).toBe(true)
    expect(feed[1].fresh).toBe(false)
    expect(pushFeed(feed, 12, now, 1)[0].event).toBe(feedEvents[0])
  })

  it.each([
    [59_999, '刚刚'],
    [60_000, '1 分钟前'],
    [3_599_999, '59 分钟前'],
    [3_600_000, '1 小时前'],
    [8_000_000, '2 小时前'],
  ])('reads an age of %d ms as %s', (age, text) => {
    expect(feedAgeText(0, age)).toBe(text)
  })

  it('shows two cards at a time, cyclically', () => {
    expect(visibleCards([1, 2, 3, 4, 5, 6], 4)).toEqual([5, 6])
    expect(visibleCards([1, 2, 3, 4, 5, 6], 5)).toEqual([6, 1])
    expect(visibleCards([1, 2, 3, 4, 5, 6], 6)).toEqual([1, 2])
  })
})
