import { describe, expect, it } from 'vitest'
import type { PlatformTask, PlatformTaskChange } from './api'
import {
  accountsSummary,
  buildKnown,
  canCancelTask,
  canRetryTask,
  countsText,
  creatorText,
  displayTaskStatus,
  mergeTaskChanges,
  syncSummaryText,
  taskPermission,
  taskStatusTone,
  taskSummaryText,
} from './taskRules'
import { createSyncIssues, createTaskCenter, gateStep } from './taskCenter'

const task = (id: string, extra: Partial<PlatformTask> = {}): PlatformTask => ({
  id,
  code: `T-${id}`,
  type: '下架',
  status: '排队',
  version: 1,
  createdBy: '张三',
  createdAt: '2026-12-17T00:00:00.000Z',
  ...extra,
})
const page = (n: number) => Array.from({ length: n }, (_, i) => task(`r${i}`))

describe('mergeTaskChanges', () => {
  const fresh = (id: string): PlatformTaskChange => ({ key: id, type: 'new', data: task(id) })

  it('puts new tasks first on page 1 and keeps the page size', () => {
    const rows = page(20)
    const merged = mergeTaskChanges(rows, [fresh('n1'), fresh('n2'), fresh('n3')], { insert: true, pageSize: 20 })
    expect(merged).toHaveLength(20)
    expect(merged.slice(0, 3).map((t) => t.id)).toEqual(['n1', 'n2', 'n3'])
    expect(merged.at(-1)!.id).toBe('r16')
  })
  it('inserts nothing when insertion is not allowed (later page or a keyword)', () => {
    const rows = page(5)
    expect(mergeTaskChanges(rows, [fresh('n1')], { insert: false, pageSize: 20 }).map((t) => t.id)).toEqual(rows.map((t) => t.id))
  })
  it('drops removed rows without back-filling', () => {
    const merged = mergeTaskChanges(page(20), [{ key: 'r3', type: 'remove' }], { insert: true, pageSize: 20 })
    expect(merged).toHaveLength(19)
    expect(merged.some((t) => t.id === 'r3')).toBe(false)
  })
  it('replaces rows in place for any change with data, a "new" one on screen included', () => {
    const rows = page(3)
    const changed: PlatformTaskChange[] = [
      { key: 'r1', type: 'changed', data: task('r1', { status: '成功', version: 4 }) },
      { key: 'r2', type: 'new', data: task('r2', { status: '执行中' }) },
    ]
    const merged = mergeTaskChanges(rows, changed, { insert: true, pageSize: 20 })
    expect(merged.map((t) => [t.id, t.status])).toEqual([
      ['r0', '排队'],
      ['r1', '成功'],
      ['r2', '执行中'],
    ])
  })
  it('lists known rows with an empty version when none is known', () => {
    expect(buildKnown([task('a', { version: 3 }), task('b', { version: undefined })])).toBe('a:3,b:')
  })
})

describe('displayed status and texts', () => {
  const now = Date.parse('2026-12-17T10:00:00.000Z')
  it('shows the display-only states before the wire status', () => {
    const later = '2026-12-17T11:00:00.000Z'
    const earlier = '2026-12-17T09:00:00.000Z'
    const review = task('p', {
      type: '上架',
      status: '成功',
      items: [{ status: '成功', listing: { id: 'l', syncStatus: '待审核' } } as any],
    })
    const cases: Array<[PlatformTask, boolean, string]> = [
      [review, false, '待平台审核'],
      [task('s', { scheduledAt: later }), true, '预约中'],
      [task('s', { scheduledAt: earlier }), true, '等待登录机'],
      [task('s', { scheduledAt: earlier }), false, '排队'],
      [task('x', { status: '执行中' }), true, '执行中'],
    ]
    for (const [t, waiting, want] of cases) expect(displayTaskStatus(t, waiting, now)).toBe(want)
    expect(taskStatusTone('待平台审核')).toBe('cyan')
    expect(taskStatusTone('预约中')).toBe('yellow')
    expect(taskStatusTone('什么')).toBe('grey')
  })
  it('writes the summaries of item tasks and synchronisations', () => {
    const counts = { 排队: 1, 执行中: 0, 等待平台: 0, 成功: 2, 失败: 0, 待人工: 0, 已取消: 0 }
    expect(countsText(counts)).toBe('排队 1 · 执行中 0 · 等待平台 0 · 成功 2 · 失败 0 · 待人工 0 · 已取消 0')
    const one = task('a', {
      accountTotal: 3,
      counts,
      channels: [{ taskId: 's', channelId: 'pangxie', channelName: '螃蟹·甲', counts, status: '执行中', waitingLogin: true }],
      waitingLoginStores: ['甲'],
    })
    expect(taskSummaryText(one)).toBe(`共 3 个账号 · ${countsText(counts)} · 等待店铺登录：甲`)
    const two = task('b', {
      error: '出错了',
      accountTotal: 2,
      counts,
      channels: [
        { taskId: 's1', channelId: 'pangxie', channelName: '螃蟹·甲', counts: { 成功: 1 }, status: '成功', waitingLogin: false },
        { taskId: 's2', channelId: 'panzhi', channelName: '盼之·乙', counts: { 失败: 1 }, status: '失败', waitingLogin: false },
      ],
    })
    expect(taskSummaryText(two)).toBe('出错了 · 共 2 个账号 · 螃蟹·甲：成功 1；盼之·乙：失败 1')
    expect(syncSummaryText(null)).toBe('—')
    expect(syncSummaryText({ done: 5, total: 9, created: 1, linked: 0, failed: 2 })).toBe('已处理 5 / 9 · 新建 1 · 失败 2')
    expect(taskSummaryText(task('c', { type: '同步账号', summary: { done: 1, total: 2 }, error: '平台登录已失效' }))).toBe(
      '已处理 1 / 2 · 平台登录已失效',
    )
  })
  it('counts accounts by the larger of the carried items and accountTotal', () => {
    const items = [
      { accountId: 'a', number: 'ZH1', gameName: '甲游戏' },
      { accountId: 'a', number: 'ZH1', gameName: '甲游戏' },
      { accountId: 'b', number: 'ZH2', gameName: '乙游戏' },
    ] as any
    expect(accountsSummary(task('t', { items }))).toEqual({ games: '甲游戏、乙游戏', title: '甲游戏、乙游戏 · ZH1 等 2 个' })
    expect(accountsSummary(task('t', { items, accountTotal: 500 }))!.title).toBe('甲游戏、乙游戏 · ZH1 等 500 个')
    expect(accountsSummary(task('t', { items: [items[0]] }))!.title).toBe('甲游戏 · ZH1')
    expect(accountsSummary(task('t', { items: [] }))).toBeNull()
  })
  it('names system tasks and the permission of each type', () => {
    expect(creatorText('system')).toBe('系统定时')
    expect(creatorText('system（bob）')).toBe('system（bob）')
    expect([taskPermission('同步账号'), taskPermission('下架'), taskPermission('上架'), taskPermission('更新商品')]).toEqual([
      'platforms.sync',
      'account.listing-withdraw',
      'account.listing-create',
      'account.listing-create',
    ])
  })
  it('offers retry and cancel by the counts or the synchronisation’s status', () => {
    expect(canRetryTask(task('a', { counts: { 待人工: 1 } }))).toBe(true)
    expect(canRetryTask(task('a', { counts: { 成功: 1 } }))).toBe(false)
    expect(canRetryTask(task('a', { type: '同步账号', status: '部分失败' }))).toBe(true)
    expect(canCancelTask(task('a', { counts: { 等待平台: 1 } }))).toBe(true)
    expect(canCancelTask(task('a', { counts: { 失败: 1 } }))).toBe(false)
    expect(canCancelTask(task('a', { type: '同步账号', status: '执行中' }))).toBe(true)
  })
})

describe('task center and sync-issue stores', () => {
  it('opens with the view the keyword implies and raises openSeq every time', () => {
    const c = createTaskCenter(async () => 0)
    c.openTaskCenter({ keyword: 'ZH0001' })
    expect([c.view, c.keyword, c.openSeq, c.open]).toEqual(['all', 'ZH0001', 1, true])
    c.openTaskCenter({ keyword: 'ZH0001' })
    expect(c.openSeq).toBe(2)
    c.openTaskCenter()
    expect([c.view, c.keyword]).toEqual(['active', ''])
    c.openTaskCenter({ view: 'all' })
    expect([c.view, c.keyword]).toEqual(['all', ''])
  })
  it('keeps the running count when the count query fails', async () => {
    let fail = false
    const c = createTaskCenter(async () => {
      if (fail) throw new Error('down')
      return 4
    })
    await c.refreshActive()
    expect(c.active).toBe(4)
    fail = true
    await c.refreshActive()
    expect(c.active).toBe(4)
  })
  it('changes neither issue count when one scope fails', async () => {
    let failOwn = false
    const s = createSyncIssues(async (scope) => {
      if (scope.scope === 'own-sync' && failOwn) throw new Error('down')
      return { total: scope.scope === 'sync' ? 5 : 2 }
    })
    expect(await s.refresh()).toBe(2)
    expect([s.count, s.ownCount]).toEqual([5, 2])
    failOwn = true
    await s.refresh()
    expect([s.count, s.ownCount]).toEqual([5, 2])
    s.openOwnSyncIssues()
    expect([s.scope, s.visible]).toEqual([{ scope: 'own-sync' }, true])
  })
  it('opens the gate only when the own count grows past the baseline', () => {
    let baseline = 0
    const seen: boolean[] = []
    for (const n of [2, 2, 1, 3, 3]) {
      const step = gateStep(baseline, n)
      seen.push(step.open)
      baseline = step.baseline
    }
    expect(seen).toEqual([true, false, false, true, false])
  })
})
