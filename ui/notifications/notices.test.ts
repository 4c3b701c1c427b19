import { describe, expect, it } from 'vitest'
import { activeTodoCount, bellAccessibleLabel, bellBadge, createGeneration } from './bellLabel'
import { markAllLoadedRead, mergeNoticePage, nextPageQuery } from './inboxPaging'
import { groupNoticesByDay, noticeDayLabel, noticeRelativeTime } from './noticeTimes'

const now = new Date(2026, 10, 24, 15, 30)
const local = (y: number, m: number, d: number, h = 12, min = 0) => new Date(y, m - 1, d, h, min).toISOString()

describe('notice times', () => {
  it.each([
    [local(2026, 11, 24, 0, 1), '今天'],
    [local(2026, 11, 23, 23, 59), '昨天'],
    [local(2026, 11, 22), '11月22日'],
    [local(2025, 12, 31), '2025年12月31日'],
  ])('day label of %s is %s', (iso, label) => expect(noticeDayLabel(iso, now)).toBe(label))

  it.each([
    [new Date(now.getTime() - 59_000).toISOString(), '刚刚'],
    [new Date(now.getTime() - 5 * 60_000).toISOString(), '5 分钟前'],
    [new Date(now.getTime() - 3 * 3_600_000).toISOString(), '3 小时前'],
    [local(2026, 11, 23, 8, 5), '08:05'],
  ])('relative time of %s is %s', (iso, text) => expect(noticeRelativeTime(iso, now)).toBe(text))

  it('groups consecutive notices of one day', () => {
    const groups = groupNoticesByDay(
      [{ createdAt: local(2026, 11, 24, 9) }, { createdAt: local(2026, 11, 24, 8) }, { createdAt: local(2026, 11, 23, 8) }],
      now,
    )
    expect(groups.map((g) => [g.label, g.items.length])).toEqual([
      ['今天', 2],
      ['昨天', 1],
    ])
  })
})

describe('inbox paging', () => {
  const n = (id: string) => ({ id })
  it('page 1 replaces, later pages append only new ids and ask after the last loaded notice', () => {
    let list = mergeNoticePage([n('x')], [n('a'), n('b')], true)
    expect(list.map((x) => x.id)).toEqual(['a', 'b'])
    expect(nextPageQuery(list, false)).toEqual({ pageSize: 20, before: 'b' })
    list = mergeNoticePage(list, [n('b'), n('c')], false)
    expect(list.map((x) => x.id)).toEqual(['a', 'b', 'c'])
    expect(nextPageQuery(list, true)).toEqual({ page: 1, pageSize: 20 })
  })
  it('read-all marks every loaded item and keeps earlier read times', () => {
    const out = markAllLoadedRead([{ readAt: 'old' }, {}], 'now')
    expect(out).toEqual([{ readAt: 'old' }, { readAt: 'now' }])
  })
})

describe('bell', () => {
  it.each([
    [{ unread: 0, todos: 0 }, '', '通知'],
    [{ unread: 1, todos: 0 }, '1', '通知，1 条未读，0 项待办'],
    [{ unread: 98, todos: 2 }, '99+', '通知，98 条未读，2 项待办'],
    [{ unread: 99, todos: 0 }, '99', '通知，99 条未读，0 项待办'],
  ])('%o gives badge %s', (counts, badge, label) => {
    expect(bellBadge(counts)).toBe(badge)
    expect(bellAccessibleLabel(counts)).toBe(label)
  })
  it('counts to-dos above 0 only where they are shown', () => {
    const todos = [{ count: 2 }, { count: 0 }, { count: 1 }]
    expect(activeTodoCount(todos, true)).toBe(2)
    expect(activeTodoCount(todos, false)).toBe(0)
  })
  it('applies only the latest refresh', () => {
    const g = createGeneration()
    const older = g.start()
    const newer = g.start()
    expect(g.current(newer)).toBe(true)
    expect(g.current(older)).toBe(false)
  })
})
