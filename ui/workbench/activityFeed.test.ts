import { describe, expect, it } from 'vitest'
import { accountLink, activityTimeText, actorText, appendPage, emptyFeed, firstPage, refreshFeed, sentenceParts } from './activityFeed'
import type { WorkbenchActivityItem } from './types'

const item = (id: string, at: string, over: Partial<WorkbenchActivityItem> = {}): WorkbenchActivityItem => ({
  id,
  kind: 'sold',
  at,
  accountId: `acc-${id}`,
  accountNumber: `N${id}`,
  ...over,
})

describe('feed merging', () => {
  it('shows an entry that comes in a refresh and again in a later page once', () => {
    let feed = firstPage(emptyFeed(), {
      items: [item('3', '2026-12-18T03:00:00Z'), item('2', '2026-12-18T02:00:00Z')],
      nextCursor: 'c1',
      actors: { u1: { name: '甲' } },
    })
    const r = refreshFeed(feed, {
      items: [item('4', '2026-12-18T04:00:00Z'), item('3', '2026-12-18T03:00:00Z')],
      actors: { u2: { name: '乙' } },
    })
    feed = r.state
    expect(r.added).toEqual(['4'])
    expect(feed.cursor).toBe('c1')
    feed = appendPage(feed, { items: [item('4', '2026-12-18T04:00:00Z'), item('1', '2026-12-18T01:00:00Z')], actors: {} })
    expect(feed.items.map((i) => i.id)).toEqual(['4', '3', '2', '1'])
    expect(feed.cursor).toBeUndefined()
    expect(Object.keys(feed.actors).sort()).toEqual(['u1', 'u2'])
  })

  it('does not put on top a refreshed entry older than the newest shown; takes all into an empty feed', () => {
    const feed = firstPage(emptyFeed(), { items: [item('5', '2026-12-18T05:00:00Z')], actors: {} })
    const r = refreshFeed(feed, {
      items: [item('7', '2026-12-18T06:00:00Z'), item('6', '2026-12-18T05:00:00Z'), item('late', '2026-12-18T04:00:00Z')],
      actors: {},
    })
    expect(r.state.items.map((i) => i.id)).toEqual(['7', '6', '5'])
    const empty = refreshFeed(emptyFeed(), { items: [item('a', '2026-12-18T01:00:00Z'), item('b', '2026-12-17T01:00:00Z')], actors: {} })
    expect(empty.state.items.map((i) => i.id)).toEqual(['a', 'b'])
  })
})

describe('entry texts', () => {
  const actors = { u1: { name: '张三' } }
  it.each<[string, Partial<WorkbenchActivityItem>, string]>([
    ['stock', { kind: 'stock', actorId: 'u1', game: '王者' }, '张三 入库 王者 账号 N1'],
    ['listing', { kind: 'listing', actorId: 'u1', store: '一号店' }, '张三 提交上架 N1 到 一号店'],
    ['listing by the system', { kind: 'listing', system: true, store: '一号店' }, '系统 提交上架 N1 到 一号店'],
    ['approved', { kind: 'approved', store: '一号店' }, '平台 N1 在 一号店 审核通过'],
    ['rejected without store', { kind: 'rejected' }, '平台 N1 在 店铺 审核被拒'],
    ['sold', { kind: 'sold', actorId: 'u1', store: '二号店' }, '张三 确认 N1 在 二号店 售出'],
    ['saleDelist without count', { kind: 'saleDelist', system: true }, '系统 N1 转为售中，自动下架其余 1 个店铺'],
    ['saleDelist', { kind: 'saleDelist', system: true, count: 2 }, '系统 N1 转为售中，自动下架其余 2 个店铺'],
    ['afterSale', { kind: 'afterSale', actorId: 'u1' }, '张三 为 N1 发起售后'],
    ['afterSaleDone by a former user', { kind: 'afterSaleDone', actorId: 'gone' }, '处理完 N1 的售后'],
  ])('%s', (_name, over, sentence) => {
    const it = item('1', '2026-12-18T00:00:00Z', over)
    const { lead, after } = sentenceParts(it, actors)
    expect([lead, it.accountNumber, after].filter(Boolean).join(' ')).toBe(sentence)
  })

  it('names platform and system actors', () => {
    expect(actorText(item('1', '', { kind: 'approved', system: true }), {})).toBe('平台')
    expect(actorText(item('1', '', { kind: 'sold', system: true }), {})).toBe('系统')
    expect(actorText(item('1', '', { kind: 'sold' }), {})).toBe('')
  })

  it('links numbers to the inventory only for users who may view accounts', () => {
    expect(accountLink(item('9', ''), true)).toEqual({ path: '/accounts', query: { accountId: 'acc-9' } })
    expect(accountLink(item('9', ''), false)).toBeUndefined()
  })

  const now = Date.parse('2026-12-18T12:00:00Z')
  const ago = (minutes: number) => new Date(now - minutes * 60_000).toISOString()
  it.each([
    [0.5, '刚刚'],
    [1, '1 分钟前'],
    [59, '59 分钟前'],
    [90, '1 小时前'],
    [1439, '23 小时前'],
    [1440, '1 天前'],
    [10079, '6 天前'],
  ])('%d minutes read %s', (minutes, text) => {
    expect(activityTimeText(ago(minutes), now)).toBe(text)
  })

  it('shows the month and day after a week', () => {
    const at = ago(8 * 1440)
    const d = new Date(at)
    expect(activityTimeText(at, now)).toBe(`${d.getMonth() + 1}/${d.getDate()}`)
  })
})
