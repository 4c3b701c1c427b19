// Automatic pricing: rules, one-off batches, the runs' choice of accounts and prices, the scheduler and the log.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomUUID } from 'node:crypto'
import { dbExec, sqlText } from './harness'
import { insertAccounts, ok, selectionWorld, type AccountRow, type SelectionWorld } from './selection-fixture'

let w: SelectionWorld

const DAY = 86400_000
const ago = (days: number, extraMs = 0) => new Date(Date.now() - days * DAY - extraMs).toISOString()
// Today's business day (Asia/Shanghai) and its start in UTC.
const businessDay = (t = Date.now()) => new Date(t + 8 * 3600_000).toISOString().slice(0, 10)
const todayStart = () => new Date(Date.parse(`${businessDay()}T00:00:00.000Z`) - 8 * 3600_000).toISOString()

function rule(extra: Record<string, unknown> = {}) {
  return {
    gameIds: [w.game.id],
    distributionTagIds: [],
    minPrice: '',
    maxPrice: '',
    waitDays: 7,
    percent: '5',
    minProfitRate: '10',
    basis: 'stocked',
    batchType: 'oldest',
    runTime: '03:00',
    dailyLimit: 50,
    enabled: true,
    ...extra,
  }
}
function batch(extra: Record<string, unknown> = {}) {
  return {
    gameIds: [w.game.id],
    ownerIds: [],
    distributionTagIds: [],
    minPrice: '',
    maxPrice: '',
    waitDays: 7,
    amount: '1',
    minProfitRate: '0',
    basis: 'stocked',
    batchType: 'oldest',
    ...extra,
  }
}
const prices = (ids: string[]) => {
  const out = dbExec(w.svc, `SELECT id, COALESCE(selling_cents, -1) FROM game_accounts WHERE id IN (${ids.map(sqlText).join(', ')})`, {
    settle: false,
  })
  const map = new Map(
    out
      .trim()
      .split('\n')
      .map((l) => l.split('|') as [string, string]),
  )
  return ids.map((id) => Number(map.get(id)))
}
const post = (body: unknown) => w.boss.post('/auto-pricing/batches', body, { 'Idempotency-Key': randomUUID() })
// Accounts of their own game, so that each case table runs alone.
async function freshGame(): Promise<string> {
  const code = randomUUID()
    .slice(0, 6)
    .toUpperCase()
    .replace(/[^A-Z0-9]/g, 'X')
  return (
    await ok(
      w.operator.post('/games', {
        name: `游戏${code}`,
        code: `G${code}`,
        vendor: '',
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      }),
    )
  ).id
}

beforeAll(async () => {
  w = await selectionWorld()
  await ok(w.boss.post('/dictionary-items', { id: 'dt1', type: 'distribution_tag', label: '精品', enabled: true }))
  await ok(w.boss.post('/dictionary-items', { id: 'dt2', type: 'distribution_tag', label: '普通', enabled: true }))
})
afterAll(async () => {
  await w?.svc.cleanup()
})

describe('pricing rules', () => {
  it('refuses invalid rules with their messages', async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ gameIds: [] }, '请选择游戏'],
      [{ gameIds: ['nope'] }, '游戏不存在'],
      [{ distributionTagIds: ['nope'] }, '分发标签不存在或已停用'],
      [{ minPrice: '1.234' }, '报价最小金额须为金额，最多两位小数'],
      [{ maxPrice: 'abc' }, '报价最大金额须为金额，最多两位小数'],
      [{ minPrice: '100', maxPrice: '50' }, '最小金额不能大于最大金额'],
      [{ waitDays: 2 }, '等待时间不得低于 3 天'],
      [{ waitDays: 366 }, '等待时间最大 365'],
      [{ waitDays: 7.5 }, '等待时间须为整数'],
      [{ percent: '0.5' }, '降价幅度须在 1% 到 99% 之间'],
      [{ percent: '100' }, '降价幅度须在 1% 到 99% 之间'],
      [{ percent: '5.123' }, '降价幅度须为百分比，最多两位小数'],
      [{ minProfitRate: 'x' }, '最小利润率须为百分比，最多两位小数'],
      [{ basis: 'x' }, '降价依据无效'],
      [{ batchType: 'x' }, '批次类型无效'],
      [{ runTime: '24:00' }, '执行时刻格式为 HH:MM'],
      [{ runTime: '3:00' }, '执行时刻格式为 HH:MM'],
      [{ dailyLimit: 0 }, '每天处理数量最小 1'],
      [{ dailyLimit: 1001 }, '每天处理数量最大 1000'],
      [{ dailyLimit: 'x' }, '每天处理数量须为整数'],
    ]
    for (const [extra, message] of cases) {
      const res = await w.boss.post('/auto-pricing/rules', rule(extra))
      expect([res.status, res.body?.message], JSON.stringify(extra)).toEqual([400, message])
    }
    for (const extra of [{ percent: '99.99' }, { minPrice: '100', maxPrice: '' }, { waitDays: '30', dailyLimit: '1000' }])
      expect((await w.boss.post('/auto-pricing/rules', rule(extra))).status, JSON.stringify(extra)).toBe(201)
  })

  it('lists rules with names and counts, switches them and deletes them', async () => {
    const game = await freshGame()
    insertAccounts(w, w.tenantId, [
      { gameId: game, columns: { distribution_tag_id: 'dt1' } },
      { gameId: game, columns: { distribution_tag_id: 'dt1' }, stockedAt: ago(1) },
      { gameId: game, columns: { distribution_tag_id: 'dt2' } },
      { gameId: game, status: '出售中', columns: { distribution_tag_id: 'dt1' } },
    ])
    const created = await ok(w.boss.post('/auto-pricing/rules', rule({ gameIds: [game], distributionTagIds: ['dt1'], percent: '12.50' })))
    expect(created).toMatchObject({
      percent: '12.5',
      minProfitRate: '10',
      gameIds: [game],
      distributionTagNames: ['精品'],
      productCount: 2, // whatever their waiting days
      lastRunAt: null,
      lastRunCount: 0,
      enabled: true,
    })
    expect(created.gameNames[0]).toMatch(/^游戏/)
    const listed = await ok(w.boss.get(`/auto-pricing/rules?gameId=${game}`))
    expect(listed.items.map((r: any) => r.id)).toEqual([created.id])
    // the global search finds the rule by its game's name
    expect(JSON.stringify(await ok(w.boss.get(`/search?q=${encodeURIComponent(created.gameNames[0])}`)))).toContain(created.id)
    const off = await ok(w.boss.patch(`/auto-pricing/rules/${created.id}`, { enabled: false }))
    expect(off.enabled).toBe(false)
    expect((await ok(w.boss.get(`/auto-pricing/rules?gameId=${game}&enabled=true`))).items).toEqual([])
    expect((await w.other.patch(`/auto-pricing/rules/${created.id}`, { enabled: true })).status).toBe(404)
    expect((await w.boss.delete(`/auto-pricing/rules/${created.id}`)).status).toBe(204)
    expect((await ok(w.boss.get(`/auto-pricing/rules?gameId=${game}`))).items).toEqual([])
  })

  it('first runs at the next occurrence of its time, business time', async () => {
    const now = Date.now()
    const inMinutes = (m: number) => {
      const t = new Date(now + 8 * 3600_000 + m * 60_000)
      return `${String(t.getUTCHours()).padStart(2, '0')}:${String(t.getUTCMinutes()).padStart(2, '0')}`
    }
    const past = await ok(w.boss.post('/auto-pricing/rules', rule({ runTime: inMinutes(-5) })))
    const soon = await ok(w.boss.post('/auto-pricing/rules', rule({ runTime: inMinutes(30) })))
    expect(Date.parse(past.nextRunAt) - now).toBeGreaterThan(23 * 3600_000)
    expect(Date.parse(soon.nextRunAt) - now).toBeLessThan(31 * 60_000)
  })
})

describe('pricing runs', () => {
  it('takes exactly the accounts that qualify', async () => {
    const game = await freshGame()
    const cases: [string, AccountRow, boolean][] = [
      ['listed, stocked 10 days ago', { gameId: game, stockedAt: ago(10) }, true],
      ['in sale', { gameId: game, status: '出售中', stockedAt: ago(10) }, false],
      ['a problem account', { gameId: game, accountStatus: '问题号', stockedAt: ago(10) }, false],
      ['no cost', { gameId: game, costCents: null, stockedAt: ago(10) }, false],
      ['no quote', { gameId: game, sellingCents: null, stockedAt: ago(10) }, false],
      ['other game', { gameId: w.game2.id, stockedAt: ago(10) }, false],
      ['quote at the lower bound', { gameId: game, sellingCents: 5000, costCents: 1000, stockedAt: ago(10) }, true],
      ['quote at the upper bound', { gameId: game, sellingCents: 20000, stockedAt: ago(10) }, true],
      ['quote above the range', { gameId: game, sellingCents: 20001, stockedAt: ago(10) }, false],
      ['stocked 6 days ago', { gameId: game, stockedAt: ago(6) }, false],
      ['never stocked: waits from its creation', { gameId: game, stockedAt: null }, true],
      [
        'reduced earlier today',
        { gameId: game, stockedAt: ago(10), columns: { auto_priced_at: new Date(Date.now() - 1000).toISOString() } },
        false,
      ],
      ['reduced yesterday', { gameId: game, stockedAt: ago(10), columns: { auto_priced_at: ago(1.2) } }, true],
      ['already at its floor', { gameId: game, stockedAt: ago(10), costCents: 10000, sellingCents: 10000 }, false],
    ]
    const ids = insertAccounts(
      w,
      w.tenantId,
      cases.map(([, r]) => r),
    )
    const before = prices(ids)
    const res = await ok(post(batch({ gameIds: [game, w.game2.id].slice(0, 1), minPrice: '50', maxPrice: '200', minProfitRate: '0' })))
    const after = prices(ids)
    const taken = cases.map(([name], i) => [name, after[i] !== before[i]])
    expect(taken).toEqual(cases.map(([name, , expected]) => [name, expected]))
    expect(res.count).toBe(cases.filter(([, , t]) => t).length)
  })

  it('computes new prices in whole cents and never below the floor', async () => {
    const game = await freshGame()
    const rows: [AccountRow, number][] = [
      [{ gameId: game, sellingCents: 10000, costCents: 1000 }, 8750], // 12.5 %
      [{ gameId: game, sellingCents: 999, costCents: 100 }, 874], // 874.125 -> 874
      [{ gameId: game, sellingCents: 1004, costCents: 100 }, 879], // 878.5 -> 879 (half up)
      [{ gameId: game, sellingCents: 10000, costCents: 8000 }, 8800], // floor 8000 x 1.10
      [{ gameId: game, sellingCents: 10000, costCents: 8333 }, 9167], // floor 9166.3 rounded up
    ]
    const ids = insertAccounts(
      w,
      w.tenantId,
      rows.map(([r]) => ({ ...r, stockedAt: ago(20) })),
    )
    const r = await ok(w.boss.post('/auto-pricing/rules', rule({ gameIds: [game], percent: '12.5', minProfitRate: '10' })))
    dbExec(
      w.svc,
      `UPDATE pricing_rules SET next_run_at = ${sqlText(new Date(Date.now() - 60_000).toISOString())} WHERE id = ${sqlText(r.id)}`,
      { settle: false },
    )
    await w.svc.runJobs()
    expect(prices(ids)).toEqual(rows.map(([, p]) => p))
    const listed = (await ok(w.boss.get(`/auto-pricing/rules?gameId=${game}`))).items[0]
    expect(listed.lastRunCount).toBe(5)
    expect(listed.lastRunAt).toMatch(/Z$/)
    // once a business day: the next round does nothing more
    dbExec(
      w.svc,
      `UPDATE pricing_rules SET next_run_at = ${sqlText(new Date(Date.now() - 60_000).toISOString())} WHERE id = ${sqlText(r.id)}`,
      { settle: false },
    )
    await w.svc.runJobs()
    expect(prices(ids)).toEqual(rows.map(([, p]) => p))
  })

  it("skips the run of a switched-off tenant's rule", async () => {
    const game = await freshGame()
    const ids = insertAccounts(w, w.tenantId, [{ gameId: game, sellingCents: 10000, costCents: 1000, stockedAt: ago(20) }])
    const r = await ok(w.boss.post('/auto-pricing/rules', rule({ gameIds: [game], percent: '10' })))
    const tenant = (enabled: number) =>
      dbExec(w.svc, `UPDATE tenants SET enabled = ${enabled} WHERE id = ${sqlText(w.tenantId)}`, { settle: false })
    tenant(0)
    try {
      dbExec(
        w.svc,
        `UPDATE pricing_rules SET next_run_at = ${sqlText(new Date(Date.now() - 60_000).toISOString())} WHERE id = ${sqlText(r.id)}`,
        { settle: false },
      )
      await w.svc.runJobs()
      expect(prices(ids)).toEqual([10000])
    } finally {
      tenant(1)
    }
  })

  it('takes the oldest first up to the daily limit; rolling restarts the wait, oldest does not', async () => {
    const game = await freshGame()
    const ids = insertAccounts(w, w.tenantId, [
      { gameId: game, stockedAt: ago(30) },
      { gameId: game, stockedAt: ago(20) },
      { gameId: game, stockedAt: ago(10) },
      { gameId: game, stockedAt: ago(40), columns: { auto_priced_at: ago(2) } }, // reduced two days ago
    ])
    const r = await ok(
      w.boss.post('/auto-pricing/rules', rule({ gameIds: [game], dailyLimit: 2, batchType: 'rolling', minProfitRate: '0' })),
    )
    dbExec(
      w.svc,
      `UPDATE pricing_rules SET next_run_at = ${sqlText(new Date(Date.now() - 60_000).toISOString())} WHERE id = ${sqlText(r.id)}`,
      { settle: false },
    )
    await w.svc.runJobs()
    // rolling: the fourth waits from its last reduction (2 days) and is not taken; the two oldest by basis are
    expect(prices(ids).map((p) => p < 10000)).toEqual([true, true, false, false])
    const oldest = await ok(post(batch({ gameIds: [game], batchType: 'oldest', dryRun: true })))
    expect(oldest.count).toBe(2) // the third, and the fourth by its stocking time; the first two were reduced today
  })

  it('limits batches per day, replays a key, and answers dry runs without writing', async () => {
    const game = await freshGame()
    const ids = insertAccounts(w, w.tenantId, [
      { gameId: game, stockedAt: ago(10) },
      { gameId: game, stockedAt: ago(10) },
    ])
    const dry = await ok(post(batch({ gameIds: [game], dryRun: true })))
    expect(dry.count).toBe(2)
    expect(prices(ids)).toEqual([10000, 10000])
    const first = await ok(w.boss.get('/auto-pricing/batches'))
    expect(first.dailyLimit).toBe(3)
    const used = first.todayRuns
    const key = randomUUID()
    const run = await w.boss.post('/auto-pricing/batches', batch({ gameIds: [game] }), { 'Idempotency-Key': key })
    expect(run.body).toEqual({ count: 2 })
    const replay = await w.boss.post('/auto-pricing/batches', batch({ gameIds: [game] }), { 'Idempotency-Key': key })
    expect(replay.body).toEqual({ count: 2 })
    expect((await ok(w.boss.get('/auto-pricing/batches'))).todayRuns).toBe(used + 1)
    // reduced today: a second batch skips them
    for (let i = used + 1; i < 3; i++) expect((await ok(post(batch({ gameIds: [game] })))).count).toBe(0)
    const refused = await post(batch({ gameIds: [game] }))
    expect([refused.status, refused.body.message]).toEqual([409, '为维持第三方平台稳定，每天最多执行 3 次，今天已用完，请明天再试'])
    const history = await ok(w.boss.get(`/auto-pricing/batches?gameId=${game}`))
    expect(history.todayRuns).toBe(3)
    expect(history.items[history.items.length - 1]).toMatchObject({ amount: '1.00', count: 2, minProfitRate: '0', gameIds: [game] })
    expect(prices(ids)).toEqual([9900, 9900])
  })

  it('logs every change, found by number or digits and by business day', async () => {
    const logs = await ok(w.boss.get('/auto-pricing/logs?pageSize=5'))
    expect(logs.total).toBeGreaterThan(5)
    expect(logs.items).toHaveLength(5)
    const item = logs.items[0]
    expect(item).toMatchObject({
      oldPrice: expect.stringMatching(/^\d+\.\d\d$/),
      newPrice: expect.stringMatching(/^\d+\.\d\d$/),
      stores: [],
    })
    expect(['rule', 'batch']).toContain(item.source)
    const byNumber = await ok(w.boss.get(`/auto-pricing/logs?keyword=${item.number}`))
    expect(byNumber.items.every((x: any) => x.number === item.number)).toBe(true)
    const digits = String(Number(item.number.slice(1)))
    expect((await ok(w.boss.get(`/auto-pricing/logs?keyword=${digits}`))).total).toBe(byNumber.total)
    expect((await ok(w.boss.get(`/auto-pricing/logs?from=${businessDay()}&to=${businessDay()}`))).total).toBe(logs.total)
    const yesterday = businessDay(Date.now() - DAY)
    expect((await ok(w.boss.get(`/auto-pricing/logs?to=${yesterday}`))).total).toBe(0)
    const sources = new Set((await ok(w.boss.get('/auto-pricing/logs?pageSize=100'))).items.map((x: any) => `${x.source}:${x.operator}`))
    expect([...sources].some((s) => s === 'rule:系统')).toBe(true)
    expect((await ok(w.other.get('/auto-pricing/logs'))).total).toBe(0)
    expect(todayStart() <= item.createdAt).toBe(true)
  })

  it("follows each store's distribution, keeps a quote that would fall to 0 and queues one update task", async () => {
    // The day's batches are used up by the test before: the service setting raises the limit.
    dbExec(
      w.svc,
      `INSERT INTO settings (key, value) VALUES ('auto_pricing_batch_daily_limit', '10') ON CONFLICT (key) DO UPDATE SET value = excluded.value`,
      { settle: false },
    )
    const game = await freshGame()
    const store = async (name: string, distribution: Record<string, unknown>) =>
      (await ok(w.boss.postEncrypted('/channel-accounts', { channelCode: 'pangxie', storeName: name, distribution }))).id as string
    const a = await store('店铺A', {
      ratio: 110,
      markup: '2',
      pushEnabled: true,
      priceRanges: [{ min: '0', max: '50', ratio: 200, markup: '0' }],
    })
    const b = await store('店铺B', { ratio: 100, markup: '-200', pushEnabled: true })
    const c = await store('店铺C', { ratio: 100, markup: '0', pushEnabled: false })
    const [acc] = insertAccounts(w, w.tenantId, [{ gameId: game, stockedAt: ago(10), sellingCents: 20000, costCents: 1000 }])
    const listing = (id: string, storeId: string, price: string, state = '上架中') =>
      `INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, listing_price, kind, created_at) VALUES (${sqlText(id)}, ${sqlText(w.tenantId)}, ${sqlText(acc)}, ${sqlText(storeId)}, ${sqlText(`ext-${id}`)}, ${sqlText(state)}, ${sqlText(price)}, 'store', '2026-01-01T00:00:00.000Z')`
    dbExec(w.svc, [listing(`la${acc}`, a, '222.00'), listing(`lb${acc}`, b, '0.00'), listing(`lc${acc}`, c, '200.00')].join('; '), {
      settle: false,
    })
    // 200.00 - 190.00 = 10.00: store A's first range (x 200 %), store B's markup leaves nothing, store C follows without a push.
    const res = await ok(post(batch({ gameIds: [game], amount: '190' })))
    expect(res.count).toBe(1)
    const quotes = dbExec(
      w.svc,
      `SELECT store_id, listing_price FROM account_listings WHERE account_id = ${sqlText(acc)} ORDER BY store_id`,
      { settle: false },
    )
    const byStore = new Map(
      quotes
        .trim()
        .split('\n')
        .map((l) => l.split('|') as [string, string]),
    )
    expect([byStore.get(a), byStore.get(b), byStore.get(c)]).toEqual(['20.00', '0.00', '10.00'])
    const log = (await ok(w.boss.get(`/auto-pricing/logs?pageSize=100`))).items.find(
      (x: any) => x.newPrice === '10.00' && x.oldPrice === '200.00',
    )
    const lines = Object.fromEntries(log.stores.map((x: any) => [x.storeName, x]))
    expect(lines['店铺A']).toMatchObject({ oldQuote: '222.00', newQuote: '20.00', error: '' })
    expect(lines['店铺B']).toMatchObject({
      oldQuote: '0.00',
      newQuote: '',
      error: '店铺报价须大于 0（按「店铺B」的分发设置计算为 ¥-190.00）',
    })
    expect(lines['店铺C']).toMatchObject({ oldQuote: '200.00', newQuote: '10.00' })
    const items = dbExec(
      w.svc,
      `SELECT i.store_id FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE t.type = '更新商品' AND i.account_id = ${sqlText(acc)}`,
      { settle: false },
    ).trim()
    expect(items.split('\n')).toEqual([a])
  })
})
