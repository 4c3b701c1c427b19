// The dashboard over HTTP on one small fixture tenant: the figures of each range
// (and of one game) against a table of expected values, the stock snapshot, the
// per-store and per-game tables, today's rankings, cost stripping, the refusals
// of bad queries, and answers that follow every write at once.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes, randomUUID } from 'node:crypto'
import { sqlText, type Client } from './harness'
import { account, act, employee, listing, ok, sql, startWorld, type AccountSeed, type World } from './trading-fixture'

let w: World
let g2 = ''
let seller: Client
let sellerActor = ''
let buyerActor = ''
let bossActor = ''
let noCost: Client
const acc: Record<string, { id: string; number: string }> = {}

/** Today's business day in Shanghai, as [y, m, d]. */
function shanghaiToday(): [number, number, number] {
  const t = new Date(Date.now() + 8 * 3_600_000)
  return [t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate()]
}
/** Noon in Shanghai `k` business days ago, as an ISO instant. */
function noon(k: number): string {
  const [y, m, d] = shanghaiToday()
  return new Date(Date.UTC(y, m, d - k, 4)).toISOString()
}
const ymd = (k: number) => {
  const [y, m, d] = shanghaiToday()
  return new Date(Date.UTC(y, m, d - k)).toISOString().slice(0, 10)
}

interface Seed extends AccountSeed {
  game?: string
  acquired: number // days ago
  recoverer?: string
  quoteCents?: number
}

/** An account stocked `acquired` days ago. */
function stocked(key: string, s: Seed) {
  const a = account(w, s)
  sql(
    w.svc,
    `UPDATE game_accounts SET stocked_at = ${sqlText(noon(s.acquired))}, acquired_at = ${sqlText(noon(s.acquired))},
       stock_since = ${Math.floor(Date.parse(noon(s.acquired)) / 1000)}, recovery_employee_id = ${sqlText(s.recoverer ?? '')},
       game_id = ${sqlText(s.game ?? w.gameId)}, selling_cents = ${s.quoteCents ?? 'NULL'} WHERE id = ${sqlText(a.id)}`,
  )
  acc[key] = a
  return a
}

/** Sells the account through a listing on the store and completes the sale `daysAgo`. */
async function sold(c: Client, key: string, store: string, daysAgo: number, fields: Record<string, unknown>) {
  const a = acc[key]
  sql(w.svc, `UPDATE game_accounts SET status = '已上架' WHERE id = ${sqlText(a.id)}`)
  await ok(act(c, a.id, 'sell', { listingId: listing(w, a.id, store) }))
  await ok(act(c, a.id, 'sale-complete', { orderNo: `NO-${a.number}`, ...fields }))
  sql(w.svc, `UPDATE account_sales SET completed_at = ${sqlText(noon(daysAgo))} WHERE account_id = ${sqlText(a.id)}`)
}

beforeAll(async () => {
  w = await startWorld()
  g2 = (
    await ok(
      w.operator.post('/games', {
        name: '乙游戏',
        code: `YB${randomBytes(2).toString('hex').toUpperCase()}`,
        vendor: '',
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      }),
    )
  ).id
  bossActor = (await ok(w.dealer.get('/auth/me'))).actorId
  seller = await employee(w, ['dashboard.view', 'account.view', 'account.sell'])
  sellerActor = (await ok(seller.get('/auth/me'))).actorId
  const buyer = await employee(w, ['account.view'])
  buyerActor = (await ok(buyer.get('/auth/me'))).actorId
  noCost = await employee(w, ['dashboard.view', 'account.view'])

  stocked('a1', { acquired: 0, costCents: 10000, recoverer: buyerActor })
  stocked('a2', { acquired: 3, costCents: 20000, recoverer: buyerActor })
  stocked('a3', { acquired: 10, costCents: null, game: g2 })
  stocked('a4', { acquired: 1, costCents: 5000 })
  stocked('a5', { acquired: 40, costCents: 8000, game: g2, status: '已上架', quoteCents: 12000 })
  listing(w, acc.a5.id, w.stores.c)
  stocked('a6', { acquired: 2, costCents: 7000, accountStatus: '作废号' })
  stocked('a7', { acquired: 0, costCents: 3000, accountStatus: '问题号' })
  stocked('a8', { acquired: 5, costCents: 6000, game: g2 })
  stocked('a9', { acquired: 20, costCents: 4000 })

  await sold(w.dealer, 'a1', w.stores.a, 0, { salePrice: '300.00', platformFee: '10.00' })
  await sold(seller, 'a2', w.stores.a, 3, {
    salePrice: '150.00',
    consignmentFee: '5.00',
    insured: true,
    insurancePayer: '卖家',
    insuranceFee: '5.00',
  })
  await sold(seller, 'a3', w.stores.b, 1, { salePrice: '500.00' })
  await sold(w.dealer, 'a8', w.stores.c, 0, { salePrice: '999.00' })
  sql(w.svc, `UPDATE account_sales SET price_status = '待确认' WHERE account_id = ${sqlText(acc.a8.id)}`)
  await sold(seller, 'a9', w.stores.a, 2, { salePrice: '100.00', insured: true })
  // A compensation of 20.00 on a2's sale, handled today.
  await ok(act(w.dealer, acc.a2.id, 'after-sale-open', { reasonId: 'as-lost' }))
  const order = sql(w.svc, `SELECT id FROM after_sale_orders WHERE account_id = ${sqlText(acc.a2.id)}`)
  await ok(
    w.dealer.post(
      `/after-sale-orders/${order}/handle`,
      { finish: true, plan: '部分赔偿', amount: '20.00' },
      { 'Idempotency-Key': randomUUID() },
    ),
  )
})

afterAll(async () => {
  await w?.svc.cleanup()
})

const board = (query: string, c: Client = w.dealer) => ok(c.get(`/workbench?${query}`))

type M = [string, string] // value, previous
interface Expected {
  query: string
  period: [number, number, number, number] // from, to, compareFrom, compareTo as days ago
  salesAmount: M
  grossProfit: M
  netProfit: M
  recoveryCount: [number, number]
  cashflow: M
  refundAmount: M
  current: Record<string, unknown>
}

describe('figures', () => {
  const none = { grossLossCount: 0, netPendingCount: 0, refundCount: 0 }
  const cases: Expected[] = [
    {
      query: 'range=today',
      period: [0, 0, 1, 1],
      salesAmount: ['300.00', '500.00'],
      grossProfit: ['200.00', '0.00'],
      netProfit: ['170.00', '0.00'],
      recoveryCount: [2, 1],
      cashflow: ['150.00', '450.00'],
      refundAmount: ['20.00', '0.00'],
      current: {
        salesCount: 2,
        salesAmount: '300.00',
        grossProfitRate: 200 / 300,
        grossLossCount: 0,
        netPendingCount: 1,
        recoveryCost: '130.00',
        avgRecoveryCost: '65.00',
        recoveryStaff: 1,
        refundCount: 1,
      },
    },
    {
      query: 'range=last7',
      period: [6, 0, 13, 7],
      salesAmount: ['1050.00', '0.00'],
      grossProfit: ['210.00', '0.00'],
      netProfit: ['110.00', '0.00'],
      recoveryCount: [5, 1],
      cashflow: ['590.00', '0.00'],
      refundAmount: ['20.00', '0.00'],
      current: {
        salesCount: 5,
        salesAmount: '1050.00',
        grossProfitRate: 210 / 550,
        grossLossCount: 1,
        netPendingCount: 3,
        recoveryCost: '440.00',
        avgRecoveryCost: '88.00',
        recoveryStaff: 1,
        refundCount: 1,
      },
    },
    {
      query: 'range=last30',
      period: [29, 0, 59, 30],
      salesAmount: ['1050.00', '0.00'],
      grossProfit: ['210.00', '0.00'],
      netProfit: ['110.00', '0.00'],
      recoveryCount: [7, 1],
      cashflow: ['550.00', '-80.00'],
      refundAmount: ['20.00', '0.00'],
      current: {
        salesCount: 5,
        salesAmount: '1050.00',
        grossProfitRate: 210 / 550,
        grossLossCount: 1,
        netPendingCount: 3,
        recoveryCost: '480.00',
        avgRecoveryCost: '80.00',
        recoveryStaff: 1,
        refundCount: 1,
      },
    },
    {
      query: `range=custom&from=${ymd(10)}&to=${ymd(3)}`,
      period: [10, 3, 18, 11],
      salesAmount: ['150.00', '0.00'],
      grossProfit: ['-50.00', '0.00'],
      netProfit: ['-60.00', '0.00'],
      recoveryCount: [3, 0],
      cashflow: ['-110.00', '0.00'],
      refundAmount: ['0.00', '0.00'],
      current: {
        salesCount: 1,
        salesAmount: '150.00',
        grossProfitRate: -50 / 150,
        grossLossCount: 1,
        netPendingCount: 0,
        recoveryCost: '260.00',
        avgRecoveryCost: '130.00',
        recoveryStaff: 1,
        refundCount: 0,
      },
    },
    {
      query: 'range=last30&gameId=G2',
      period: [29, 0, 59, 30],
      salesAmount: ['500.00', '0.00'],
      grossProfit: ['0.00', '0.00'],
      netProfit: ['0.00', '0.00'],
      recoveryCount: [2, 1],
      cashflow: ['440.00', '-80.00'],
      refundAmount: ['0.00', '0.00'],
      current: {
        ...none,
        salesCount: 2,
        salesAmount: '500.00',
        netPendingCount: 2,
        recoveryCost: '60.00',
        avgRecoveryCost: '60.00',
        recoveryStaff: 0,
      },
    },
  ]
  it.each(cases)('$query', async (c) => {
    const a = await board(c.query.replace('G2', g2))
    expect([a.from, a.to, a.compareFrom, a.compareTo]).toEqual(c.period.map(ymd))
    expect(a.metrics).toEqual({
      salesAmount: { value: c.salesAmount[0], previous: c.salesAmount[1] },
      grossProfit: { value: c.grossProfit[0], previous: c.grossProfit[1] },
      netProfit: { value: c.netProfit[0], previous: c.netProfit[1] },
      recoveryCount: { value: c.recoveryCount[0], previous: c.recoveryCount[1] },
      cashflow: { value: c.cashflow[0], previous: c.cashflow[1] },
      refundAmount: { value: c.refundAmount[0], previous: c.refundAmount[1] },
    })
    const { grossProfitRate, ...rest } = c.current
    expect(a.current).toMatchObject(rest)
    if (grossProfitRate === undefined) expect(a.current.grossProfitRate).toBeUndefined()
    else expect(a.current.grossProfitRate).toBeCloseTo(grossProfitRate as number, 5)
    // One trend point per day; its sums are the period's.
    const days = c.period[0] - c.period[1] + 1
    expect(a.trend.points).toHaveLength(days)
    expect(a.trend.points[days - 1].label).toBe(ymd(c.period[1]).slice(5))
    const sum = (k: string) => a.trend.points.reduce((s: number, p: any) => s + Number(p[k] ?? 0), 0)
    expect(sum('salesAmount').toFixed(2)).toBe(c.salesAmount[0])
    expect(sum('netProfit').toFixed(2)).toBe(c.netProfit[0])
    expect(sum('recoveryCount')).toBe(c.recoveryCount[0])
    expect(a.recent.points).toHaveLength(30)
  })

  it('answers today’s figures in `today` whatever the range, and flags the month’s later days as future', async () => {
    const a = await board('range=month')
    expect(a.today).toMatchObject({ salesCount: 2, salesAmount: '300.00', recoveryCost: '130.00', refundCount: 1 })
    const future = a.trend.points.filter((p: any) => p.future)
    expect(a.trend.points.length - future.length).toBe(shanghaiToday()[2])
    for (const p of future) expect(Object.keys(p).sort()).toEqual(['future', 'label'])
    expect(a.recent.points.at(-1)).toEqual({
      label: ymd(0).slice(5),
      future: false,
      recoveryCount: 2,
      salesCount: 2,
      recoveryCost: '130.00',
      salesAmount: '300.00',
    })
  })

  it('gives the live stock snapshot, the stores and games, and today’s rankings', async () => {
    const a = await board('range=today')
    const { avgAge, ...stock } = a.stock
    expect(stock).toEqual({
      stockCount: 3,
      problemCount: 1,
      stockCost: '160.00',
      stockCostKnown: 3,
      listedCount: 1,
      listedValue: '120.00',
      expectedCounted: 1,
      expectedProfit: '40.00',
      inTransitCount: 0,
      inTransitCost: '0.00',
      coverageRate: 0.5,
      agedCount: 1,
      statuses: [
        { label: '出售中', count: 0, stockCost: '0.00' },
        { label: '已上架', count: 1, stockCost: '80.00' },
        { label: '待上架', count: 1, stockCost: '50.00' },
        { label: '问题号', count: 1, stockCost: '30.00' },
      ],
    })
    const now = Date.now() / 1000
    const ages = [1, 40, 0].map((k) => (now - Date.parse(noon(k)) / 1000) / 86400)
    expect(avgAge).toBeCloseTo(ages.reduce((s, x) => s + x, 0) / 3, 1)
    // In the tenant's store order: platform, then creation.
    expect(a.stores).toEqual([
      { id: w.stores.a, name: '螃蟹一店', stockCount: 0, salesCount: 1, salesAmount: '300.00', grossProfit: '200.00' },
      { id: w.stores.c, name: '螃蟹二店', stockCount: 1, salesCount: 1, salesAmount: '0.00', grossProfit: '0.00' },
      { id: w.stores.b, name: '盼之一店', stockCount: 0, salesCount: 0, salesAmount: '0.00', grossProfit: '0.00' },
    ])
    expect(a.games).toEqual([
      {
        id: g2,
        name: '乙游戏',
        salesCount: 1,
        salesAmount: '0.00',
        grossProfit: '0.00',
        recoveryCount: 0,
        stockCount: 1,
        stockCost: '80.00',
      },
      {
        id: w.gameId,
        name: '交易测试游戏',
        salesCount: 1,
        salesAmount: '300.00',
        grossProfit: '200.00',
        recoveryCount: 2,
        stockCount: 2,
        stockCost: '80.00',
      },
    ])
    expect(a.rankings.today).toEqual({
      sales: [{ id: bossActor, name: expect.any(String), amount: '300.00', value: 2 }],
      mainGross: [{ id: bossActor, name: expect.any(String), value: '200.00' }],
      assistGross: [{ id: buyerActor, name: '员工', value: '200.00' }],
      recovery: [
        { id: buyerActor, name: '员工', amount: '100.00', value: 1 },
        { id: '', name: '未指定', amount: '30.00', value: 1 },
      ],
    })
    // The seller's three sales of the last days all fall in this month unless it began within them.
    if (shanghaiToday()[2] > 3) expect(a.rankings.month.sales[0]).toEqual({ id: sellerActor, name: '员工', amount: '750.00', value: 3 })
  })
})

describe('agreement with the operating report', () => {
  // The figures both pages show come from the one engine.
  it.each(['range=last7', 'range=last30', 'range=last30&gameId=G2'])('%s', async (query) => {
    const a = await board(query.replace('G2', g2))
    const game = query.includes('gameId') ? `&gameId=${g2}` : ''
    const r = (await ok(w.dealer.get(`/statistics/report?from=${a.from}&to=${a.to}&granularity=month${game}`))).total
    expect({
      salesCount: a.current.salesCount,
      salesAmount: a.metrics.salesAmount.value,
      grossProfit: a.metrics.grossProfit.value,
      lossCount: a.current.grossLossCount,
      recoveryCount: a.metrics.recoveryCount.value,
      recoveryCost: a.current.recoveryCost,
      avgRecoveryCost: a.current.avgRecoveryCost,
      cashflow: a.metrics.cashflow.value,
      refunds: a.metrics.refundAmount.value,
    }).toEqual({
      salesCount: r.salesCount,
      salesAmount: r.salesAmount,
      grossProfit: r.grossProfit,
      lossCount: r.lossCount,
      recoveryCount: r.recoveryCount,
      recoveryCost: r.recoveryCost,
      avgRecoveryCost: r.avgRecoveryCost,
      cashflow: r.cashflow,
      refunds: (Number(r.refundAmount) + Number(r.compensationAmount)).toFixed(2),
    })
  })
})

describe('cost', () => {
  const costKeys = [
    'grossProfit',
    'netProfit',
    'cashflow',
    'grossProfitRate',
    'grossLossCount',
    'netPendingCount',
    'recoveryCost',
    'avgRecoveryCost',
    'stockCost',
    'stockCostKnown',
    'expectedProfit',
    'expectedCounted',
    'inTransitCost',
    'mainGross',
    'assistGross',
  ]
  const keysOf = (v: unknown, out = new Set<string>()): Set<string> => {
    if (Array.isArray(v)) v.forEach((x) => keysOf(x, out))
    else if (v && typeof v === 'object')
      for (const [k, x] of Object.entries(v)) {
        out.add(k)
        keysOf(x, out)
      }
    return out
  }
  it('leaves every cost key out for a user without account.cost, and only those', async () => {
    for (const query of ['range=last7', `range=today&gameId=${w.gameId}`]) {
      const full = await board(query)
      const bare = await board(query, noCost)
      const fullKeys = keysOf(full)
      const bareKeys = keysOf(bare)
      for (const k of costKeys) expect([query, k, fullKeys.has(k), bareKeys.has(k)]).toEqual([query, k, true, false])
      for (const r of [...bare.rankings.today.recovery, ...bare.rankings.month.recovery]) expect(r.amount).toBeUndefined()
      expect(full.rankings.today.recovery[0].amount).toBe('100.00')
      // What remains is the same figures.
      expect(bare.metrics.salesAmount).toEqual(full.metrics.salesAmount)
      expect(bare.stock.stockCount).toBe(full.stock.stockCount)
    }
  })
})

describe('refusals', () => {
  const cases: Array<[string, string]> = [
    ['range=year', '统计周期无效'],
    ['range=custom', '请选择日期范围'],
    [`range=custom&from=${ymd(3)}`, '请选择日期范围'],
    ['range=custom&from=2026-02-30&to=2026-03-02', '日期格式不正确'],
    ['range=custom&from=2026/01/01&to=2026-03-02', '日期格式不正确'],
    ['range=custom&from=2026-03-02&to=2026-03-01', '开始日期不能晚于结束日期'],
    ['range=custom&from=2025-01-01&to=2026-01-02', '自定义日期最多 12 个月'],
    ['range=today&gameId=no-such-game', '游戏不存在'],
  ]
  it.each(cases)('%s', async (query, message) => {
    const r = await w.dealer.get(`/workbench?${query}`)
    expect([r.status, r.body.message]).toEqual([400, message])
  })
  it('accepts a custom range of 366 days', async () => {
    const a = await board('range=custom&from=2024-01-01&to=2024-12-31')
    expect(a.trend.points).toHaveLength(366)
  })
})

describe('freshness', () => {
  it('follows every kind of write at once', async () => {
    const today = async () => (await board('range=today')).metrics
    const stock = async () => (await board('range=today')).stock
    // A sale completed.
    const b = stocked('b1', { acquired: 50, costCents: 1000 })
    await today()
    await sold(w.dealer, 'b1', w.stores.a, 0, { salePrice: '11.00' })
    expect((await today()).salesAmount.value).toBe('311.00')
    // Its completion moved to yesterday.
    sql(w.svc, `UPDATE account_sales SET completed_at = ${sqlText(noon(1))} WHERE account_id = ${sqlText(b.id)}`)
    expect((await today()).salesAmount).toEqual({ value: '300.00', previous: '511.00' })
    // The cost of a sold account edited.
    const grossBefore = (await today()).grossProfit.previous
    sql(w.svc, `UPDATE game_accounts SET cost_cents = 500 WHERE id = ${sqlText(b.id)}`)
    expect(Number((await today()).grossProfit.previous) - Number(grossBefore)).toBeCloseTo(5, 5)
    // An account voided, marked problem, restored; a listing withdrawn.
    const before = await stock()
    const c = stocked('c1', { acquired: 0, costCents: 100 })
    expect((await stock()).stockCount).toBe(before.stockCount + 1)
    await ok(act(w.dealer, c.id, 'mark-problem', { reason: '找回风险' }))
    expect((await stock()).problemCount).toBe(before.problemCount + 1)
    await ok(act(w.dealer, c.id, 'restore', { reason: '已处理' }))
    expect((await stock()).problemCount).toBe(before.problemCount)
    await ok(act(w.dealer, c.id, 'void', { reason: '重复' }))
    expect((await stock()).stockCount).toBe(before.stockCount)
    expect((await today()).recoveryCount.value).toBe(2)
    const storeC = async () => (await board('range=today')).stores.find((s: any) => s.id === w.stores.c).stockCount
    const live = await storeC()
    sql(w.svc, `UPDATE account_listings SET withdrawn_at = ${sqlText(new Date().toISOString())} WHERE account_id = ${sqlText(acc.a5.id)}`)
    expect(await storeC()).toBe(live - 1)
    // An account's game changed, then its stock time moved back past 30 days.
    const stockOf = async (game: string) => (await board('range=today')).games.find((g: any) => g.id === game)?.stockCount ?? 0
    const [g1Before, g2Before] = [await stockOf(w.gameId), await stockOf(g2)]
    sql(w.svc, `UPDATE game_accounts SET game_id = ${sqlText(g2)} WHERE id = ${sqlText(acc.a4.id)}`)
    expect([await stockOf(w.gameId), await stockOf(g2)]).toEqual([g1Before - 1, g2Before + 1])
    const aged = (await stock()).agedCount
    sql(w.svc, `UPDATE game_accounts SET stock_since = ${Math.floor(Date.now() / 1000) - 45 * 86400} WHERE id = ${sqlText(acc.a4.id)}`)
    expect((await stock()).agedCount).toBe(aged + 1)
  })
})
