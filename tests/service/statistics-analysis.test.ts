// The analysis tabs of the statistics page over real HTTP: a small tenant is
// built through the endpoints (accounts, sales, after-sale, price edits), then
// its times are moved into two fixed weeks, the period 2026-11-02..08 and the
// previous week 2026-10-26..11-01. Each tab's cards, tables and keys are
// checked against figures written by hand.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { repoRoot, sqlText, type Client } from './harness'
import { act, employee, listing, ok, selectionCode, sql, startWorld, type World } from './trading-fixture'

let w: World
let viewer: Client // statistics.view only: no account.cost
let seller: Client // sells one deal
const ids: Record<string, string> = {}
let games: { a: string; b: string }
const work = mkdtempSync(join(tmpdir(), 'orv-analysis-'))

const FROM = '2026-11-02'
const TO = '2026-11-08'
const range = `from=${FROM}&to=${TO}`

function move(statement: string) {
  sql(w.svc, statement)
}

async function actorOf(c: Client) {
  return (await ok(c.get('/auth/me'))).actorId as string
}

async function newAccount(game: string, values: Record<string, unknown>, acquiredAt: string) {
  const body = { gameId: game, loginAccount: `qq${randomBytes(5).toString('hex')}`, ...values }
  const id = (await ok(w.dealer.postEncrypted('/game-accounts', body, { 'Idempotency-Key': randomUUID() }))).id as string
  const since = Math.floor(Date.parse(acquiredAt) / 1000)
  move(
    `UPDATE game_accounts SET acquired_at = ${sqlText(acquiredAt)}, stocked_at = ${sqlText(acquiredAt)}, stock_since = ${since} WHERE id = ${sqlText(id)}`,
  )
  return id
}

/** Lists the account on a store (a listing row, as the platform work would leave it) and sells it. */
async function sell(
  c: Client,
  id: string,
  via: { store?: string; code?: string },
  fields: Record<string, unknown>,
  completedAt: string,
  listedAt?: string,
) {
  let listingId = ''
  if (via.store) {
    listingId = listing(w, id, via.store)
    if (listedAt) move(`UPDATE account_listings SET created_at = ${sqlText(listedAt)} WHERE id = ${sqlText(listingId)}`)
  }
  move(`UPDATE game_accounts SET status = '已上架' WHERE id = ${sqlText(id)}`)
  const body = via.store ? { listingId } : { selectionCode: selectionCode(w, id, via.code!) }
  await ok(act(c, id, 'sell', body))
  await ok(act(c, id, 'sale-complete', { orderNo: `NO-${randomBytes(3).toString('hex')}`, ...fields }))
  move(
    `UPDATE account_sales SET sold_at = ${sqlText(completedAt)}, completed_at = ${sqlText(completedAt)} WHERE account_id = ${sqlText(id)}`,
  )
}

async function editQuote(id: string, price: string, at: string) {
  const a = (await ok(w.dealer.get(`/game-accounts/${id}`))).account
  await ok(
    w.dealer.patchEncrypted(`/game-accounts/${id}`, { version: a.version, sellingPrice: price }, { 'Idempotency-Key': randomUUID() }),
  )
  move(
    `UPDATE account_changes SET created_at = ${sqlText(at)} WHERE account_id = ${sqlText(id)} AND field = 'sellingPrice' AND source = '手工编辑'`,
  )
}

async function afterSale(id: string, plan: string, amount: string, at: string) {
  await ok(act(w.dealer, id, 'after-sale-open', { reasonId: 'as-lost' }))
  const order = (await ok(w.dealer.get(`/game-accounts/${id}`))).account.afterSaleOrder.id as string
  await ok(w.dealer.post(`/after-sale-orders/${order}/handle`, { amount, finish: true, handleNotes: '', plan }))
  move(`UPDATE after_sale_orders SET created_at = ${sqlText(at)}, handled_at = ${sqlText(at)} WHERE id = ${sqlText(order)}`)
  // The refund entry keeps its own time.
  const refunds = JSON.parse(sql(w.svc, `SELECT refunds FROM account_sales WHERE account_id = ${sqlText(id)}`)) as any[]
  for (const r of refunds) r.refundedAt = at
  move(`UPDATE account_sales SET refunds = ${sqlText(JSON.stringify(refunds))} WHERE account_id = ${sqlText(id)}`)
}

const analysis = (c: Client, tab: string, extra = '') => c.get(`/statistics/analysis?${range}&tab=${tab}${extra}`)

function cards(answer: any) {
  return Object.fromEntries(answer.cards.map((c: any) => [c.key, c]))
}

function table(answer: any, key: string) {
  const t = answer.tables.find((x: any) => x.key === key)
  if (!t) throw new Error(`no table ${key}`)
  return t
}

/** Rows of a table by id, reduced to the given columns (absent values as undefined). */
function rows(answer: any, key: string, columns: string[]) {
  return table(answer, key).rows.map((r: any) => [r.id, r.name, ...columns.map((c) => r[c])])
}

beforeAll(async () => {
  w = await startWorld()
  const gameBody = (name: string, vendor: string) => ({
    name,
    code: `TJ${randomBytes(2).toString('hex').toUpperCase()}`,
    vendor,
    enabled: true,
    iconUrl: '',
    coverUrl: '',
    fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
  })
  games = {
    a: (await ok(w.operator.post('/games', gameBody('统计游戏甲', '厂商甲')))).id,
    b: (await ok(w.operator.post('/games', gameBody('统计游戏乙', '厂商乙')))).id,
  }
  await ok(w.dealer.post('/dictionary-items', { id: 'ch-qq', type: 'recovery_channel', label: 'QQ群', enabled: true }))
  viewer = await employee(w, ['statistics.view'])
  seller = await employee(w, ['account.view', 'account.sell'])
  ids.admin = await actorOf(w.dealer)
  ids.e1 = await actorOf(viewer)
  ids.e2 = await actorOf(seller)

  // The period: five accounts bought in, three of them sold, one voided.
  ids.r1 = await newAccount(
    games.a,
    { costPrice: '100', sellingPrice: '300', recoveryEmployeeId: ids.e1, recoveryChannelId: 'ch-qq' },
    '2026-11-02T02:00:00.000Z',
  )
  ids.r2 = await newAccount(games.a, { costPrice: '200', sellingPrice: '500', recoveryEmployeeId: ids.e1 }, '2026-11-03T01:00:00.000Z')
  ids.r3 = await newAccount(games.b, { sellingPrice: '1200', recoveryEmployeeId: ids.e2 }, '2026-11-04T03:00:00.000Z')
  ids.r4 = await newAccount(games.a, { costPrice: '50', recoveryEmployeeId: ids.e2 }, '2026-11-05T03:00:00.000Z')
  ids.r5 = await newAccount(games.b, { costPrice: '80', sellingPrice: '100' }, '2026-11-06T03:00:00.000Z')
  // The previous week: one sold, one still in stock.
  ids.p1 = await newAccount(games.a, { costPrice: '100', sellingPrice: '200', recoveryEmployeeId: ids.e1 }, '2026-10-27T03:00:00.000Z')
  ids.p2 = await newAccount(games.b, { sellingPrice: '400' }, '2026-10-30T03:00:00.000Z')

  // Price changes of the period: two by hand, one batch edit.
  await editQuote(ids.r1, '280', '2026-11-02T05:00:00.000Z')
  await editQuote(ids.r5, '90', '2026-11-06T05:00:00.000Z')
  const p2 = (await ok(w.dealer.get(`/game-accounts/${ids.p2}`))).account
  await ok(
    w.dealer.patch(
      '/game-accounts/batch',
      { items: [{ id: ids.p2, version: p2.version }], priceChange: { mode: 'set', value: '300' } },
      { 'Idempotency-Key': randomUUID() },
    ),
  )
  move(`UPDATE account_changes SET created_at = '2026-11-07T01:00:00.000Z' WHERE account_id = ${sqlText(ids.p2)} AND source = '批量修改'`)

  // Deals: 15:59:59.999 UTC is still Tuesday 23:xx in Beijing, 16:00 UTC is Thursday 00:xx.
  await sell(
    w.dealer,
    ids.r1,
    { store: w.stores.a },
    { salePrice: '300', platformFee: '30' },
    '2026-11-03T15:59:59.999Z',
    '2026-11-02T03:00:00.000Z',
  )
  await sell(
    seller,
    ids.r2,
    { store: w.stores.b },
    { salePrice: '800', insured: true, insurancePayer: '卖家', insuranceFee: '10' },
    '2026-11-04T16:00:00.000Z',
    '2026-10-31T03:00:00.000Z',
  )
  await sell(w.dealer, ids.r3, { code: 'TJ01' }, { salePrice: '1500' }, '2026-11-06T04:30:00.000Z')
  await sell(w.dealer, ids.p1, { store: w.stores.a }, { salePrice: '250' }, '2026-10-28T04:00:00.000Z', '2026-11-20T00:00:00.000Z')
  await ok(act(w.dealer, ids.r4, 'void', { reason: '重复录入' }))
  // After-sale: a refund of the selection deal and a compensation of the 盼之 deal.
  await afterSale(ids.r3, '退款退号', '100', '2026-11-07T03:00:00.000Z')
  await afterSale(ids.r2, '部分赔偿', '30', '2026-11-07T04:00:00.000Z')
  // A live listing of a stock account on store a.
  listing(w, ids.r5, w.stores.a)
}, 120_000)

afterAll(async () => {
  await w?.svc.cleanup()
  rmSync(work, { recursive: true, force: true })
})

describe('analysis tabs', () => {
  it('sales: cards against the previous week, the mix, bands, sellers and the heat map', async () => {
    const a = await ok(analysis(w.dealer, 'sales'))
    expect([a.from, a.to, a.compareFrom, a.compareTo]).toEqual([FROM, TO, '2026-10-26', '2026-11-01'])
    expect(a.updatedAt).toMatch(/^\d{4}-\d\d-\d\dT/)
    const c = cards(a)
    expect(Object.keys(c)).toEqual(['salesCount', 'salesAmount', 'avgSale', 'grossProfit', 'grossProfitRate', 'avgTurnoverDays'])
    const expected: Array<[string, unknown, unknown]> = [
      ['salesCount', 3, 1],
      ['salesAmount', '2600.00', '250.00'],
      ['avgSale', '866.67', '250.00'],
      ['grossProfit', '800.00', '150.00'],
      ['grossProfitRate', 0.727273, 0.6],
      ['avgTurnoverDays', 1.7, 1],
    ]
    for (const [key, value, previous] of expected) expect([key, c[key].value, c[key].previous]).toEqual([key, value, previous])
    expect(c.avgTurnoverDays.inverse).toBe(true)

    const cols = ['salesCount', 'salesAmount', 'avgSale', 'grossProfit', 'grossProfitRate', 'avgTurnoverDays']
    expect(rows(a, 'byStore', cols)).toEqual([
      ['selection', '选号页', 1, '1500.00', '1500.00', '0.00', undefined, 2],
      [w.stores.b, '盼之一店', 1, '800.00', '800.00', '600.00', 0.75, 2],
      [w.stores.a, '螃蟹一店', 1, '300.00', '300.00', '200.00', 0.666667, 1],
    ])
    expect(rows(a, 'byPlatform', ['salesCount', 'salesAmount'])).toEqual([
      ['selection', '选号页', 1, '1500.00'],
      ['panzhi', '盼之', 1, '800.00'],
      ['pangxie', '螃蟹', 1, '300.00'],
    ])
    expect(rows(a, 'byGame', ['salesCount', 'salesAmount', 'grossProfit'])).toEqual([
      [games.b, '统计游戏乙', 1, '1500.00', '0.00'],
      [games.a, '统计游戏甲', 2, '1100.00', '800.00'],
    ])
    for (const key of ['byGame', 'byStore', 'byPlatform'])
      expect(table(a, key)).toMatchObject({ group: 'mix', groupTitle: '成交构成', defaultSort: 'salesAmount', ranked: true, list: false })
    expect(table(a, 'byBand')).toMatchObject({ list: true, nameLabel: '价位段' })
    expect(rows(a, 'byBand', ['salesCount', 'salesAmount'])).toEqual([
      ['band-0', '500 以下', 1, '300.00'],
      ['band-1', '500–1000', 1, '800.00'],
      ['band-2', '1000 及以上', 1, '1500.00'],
    ])
    expect(rows(a, 'bySeller', ['salesCount', 'salesAmount']).map((r: any[]) => [r[0], r[2], r[3]])).toEqual([
      [ids.admin, 2, '1800.00'],
      [ids.e2, 1, '800.00'],
    ])

    // Monday is row 0; hours are Beijing hours.
    const cells: string[] = []
    a.heatmap.forEach((day: number[], d: number) => day.forEach((n, h) => n && cells.push(`${d}/${h}=${n}`)))
    expect(a.heatmap).toHaveLength(7)
    expect(a.heatmap.every((d: number[]) => d.length === 24)).toBe(true)
    expect(cells).toEqual(['1/23=1', '3/0=1', '4/12=1'])
  })

  it('recovery: accounts by 收号时间, void ones apart, by channel, employee, game and cost band', async () => {
    const a = await ok(analysis(w.dealer, 'recovery'))
    const c = cards(a)
    const expected: Array<[string, unknown, unknown]> = [
      ['recoveryCount', 4, 2],
      ['recoveryCost', '380.00', '100.00'],
      ['avgRecoveryCost', '126.67', '100.00'],
      ['costKnownRate', 0.75, 0.5],
      ['voidedCount', 1, 0],
    ]
    for (const [key, value, previous] of expected) expect([key, c[key].value, c[key].previous]).toEqual([key, value, previous])
    const cols = ['recoveryCount', 'recoveryCost', 'avgRecoveryCost', 'costKnownRate']
    expect(rows(a, 'byChannel', cols)).toEqual([
      ['未填', '未填', 3, '280.00', '140.00', 0.666667],
      ['ch-qq', 'QQ群', 1, '100.00', '100.00', 1],
    ])
    expect(rows(a, 'byEmployee', cols).map((r: any[]) => [r[0], ...r.slice(2)])).toEqual([
      [ids.e1, 2, '300.00', '150.00', 1],
      [ids.e2, 1, '0.00', undefined, 0],
      ['未填', 1, '80.00', '80.00', 1],
    ])
    expect(table(a, 'byChannel')).toMatchObject({ group: 'source', groupTitle: '收号来源' })
    expect(rows(a, 'byBand', ['recoveryCount', 'recoveryCost'])).toEqual([
      ['band-0', '500 以下', 3, '380.00'],
      ['band-1', '500–1000', 0, '0.00'],
      ['band-2', '1000 及以上', 0, '0.00'],
      ['band-3', '未填', 1, '0.00'],
    ])
  })

  it('stock: snapshot cards of now, age and coverage, and the daily holdings rows of the range', async () => {
    move(
      `INSERT INTO stat_daily_holdings (tenant_id, day, game_id, recovery_employee_id, stock_count, stock_cost_cents, cost_known_count, listed_value_cents, listed_count) VALUES
       (${sqlText(w.tenantId)}, '2026-11-01', ${sqlText(games.a)}, '', 9, 900, 9, 900, 0),
       (${sqlText(w.tenantId)}, '2026-11-03', ${sqlText(games.a)}, '', 2, 30000, 2, 80000, 1),
       (${sqlText(w.tenantId)}, '2026-11-03', ${sqlText(games.b)}, '', 1, 0, 0, 40000, 0),
       (${sqlText(w.tenantId)}, '2026-11-04', ${sqlText(games.b)}, '', 2, 8000, 1, 50000, 0),
       (${sqlText('other-tenant')}, '2026-11-04', ${sqlText(games.b)}, '', 7, 7000, 7, 7000, 0)`,
    )
    const a = await ok(analysis(w.dealer, 'stock'))
    // In stock now: r5 (cost 80, quote 90) and p2 (no cost, quote 300).
    const day = (iso: string) => Math.floor((Date.parse(iso) + 8 * 3600_000) / 86400_000)
    const today = day(new Date().toISOString())
    const ages = [today - day('2026-11-06T03:00:00.000Z'), today - day('2026-10-30T03:00:00.000Z')]
    const c = cards(a)
    expect(Object.values(c).every((x: any) => x.snapshot === true && !('previous' in x))).toBe(true)
    expect(
      Object.fromEntries(
        ['stockCount', 'stockCost', 'listedValue', 'expectedProfit', 'avgAge', 'agedCount', 'agedCost'].map((k) => [k, c[k].value]),
      ),
    ).toEqual({
      stockCount: 2,
      stockCost: '80.00',
      listedValue: '390.00',
      expectedProfit: '10.00',
      avgAge: c.avgAge.value,
      agedCount: 2,
      agedCost: '80.00',
    })
    expect(table(a, 'age').rows.map((r: any) => r.name)).toEqual(['7天内', '8–15天', '16–30天', '31–60天', '61–90天', '90天以上'])
    // Ages in days since the stock start: the card's mean of exact ages, the buckets by whole business days.
    const exact = ['2026-11-06T03:00:00.000Z', '2026-10-30T03:00:00.000Z'].map((t) => (Date.now() - Date.parse(t)) / 86400_000)
    expect(Math.abs(c.avgAge.value - (exact[0] + exact[1]) / 2)).toBeLessThanOrEqual(0.06)
    const bucket = (age: number) => [7, 15, 30, 60, 90].filter((limit) => age > limit).length
    const counts = [0, 0, 0, 0, 0, 0]
    for (const age of ages) counts[bucket(age)]++
    expect(table(a, 'age').rows.map((r: any) => r.stockCount)).toEqual(counts)
    expect(rows(a, 'coverage', ['stockCount', 'listedCount', 'coverageRate'])).toEqual([
      ['pangxie', '螃蟹', 2, 1, 0.5],
      ['panzhi', '盼之', 2, 0, 0],
      ['any', '任一平台', 2, 1, 0.5],
    ])
    expect(a.snapshots).toEqual([
      { date: '2026-11-03', stockCount: 3, stockCost: '300.00', listedValue: '1200.00' },
      { date: '2026-11-04', stockCount: 2, stockCost: '80.00', listedValue: '500.00' },
    ])
    const narrowed = await ok(analysis(w.dealer, 'stock', `&gameId=${games.b}`))
    expect(narrowed.snapshots.map((s: any) => [s.date, s.stockCount])).toEqual([
      ['2026-11-03', 1],
      ['2026-11-04', 2],
    ])
  })

  it('stores: stores in use, live and new listings, and deals per store', async () => {
    const a = await ok(analysis(w.dealer, 'stores'))
    const c = cards(a)
    expect(Object.fromEntries(Object.entries(c).map(([k, x]: [string, any]) => [k, [x.value, x.previous, !!x.snapshot]]))).toEqual({
      storeCount: [3, undefined, true],
      liveListings: [1, undefined, true],
      newListings: [1, 1, false],
      salesCount: [3, 1, false],
      salesAmount: ['2600.00', '250.00', false],
      platformFees: ['30.00', '0.00', false],
    })
    const cols = ['platform', 'liveListings', 'newListings', 'salesCount', 'salesAmount', 'grossProfit', 'avgDaysToSale']
    expect(rows(a, 'stores', cols)).toEqual([
      ['selection', '选号页', '选号页', 0, 0, 1, '1500.00', '0.00', undefined],
      [w.stores.b, '盼之一店', '盼之', 0, 0, 1, '800.00', '600.00', 5],
      [w.stores.a, '螃蟹一店', '螃蟹', 1, 1, 1, '300.00', '200.00', 1],
      [w.stores.c, '螃蟹二店', '螃蟹', 0, 0, 0, '0.00', '0.00', undefined],
    ])
  })

  it('pricing: quote changes by source and size, and deals within the observation days', async () => {
    const a = await ok(analysis(w.dealer, 'pricing'))
    const c = cards(a)
    expect(Object.fromEntries(Object.entries(c).map(([k, x]: [string, any]) => [k, [x.value, x.previous]]))).toEqual({
      priceChangeCount: [3, 0],
      changedAccounts: [3, 0],
      avgChangeRate: [-0.138889, undefined],
      soldAfterCount: [1, 0],
      soldAfterRate: [0.333333, undefined],
      avgDaysToSale: [1.5, undefined],
    })
    const cols = ['changeCount', 'accountCount', 'avgChangeRate', 'soldAfterCount', 'soldAfterRate']
    expect(rows(a, 'bySource', cols)).toEqual([
      ['定时降价', '定时降价', 0, 0, undefined, 0, undefined],
      ['单次降价', '单次降价', 0, 0, undefined, 0, undefined],
      ['批量改价', '批量改价', 1, 1, -0.25, 0, 0],
      ['手工改价', '手工改价', 2, 2, -0.083333, 1, 0.5],
      ['其他', '其他', 0, 0, undefined, 0, undefined],
    ])
    expect(rows(a, 'byDrop', ['changeCount'])).toEqual([
      ['rise', '涨价', 0],
      ['0-5', '0–5%', 0],
      ['5-10', '5–10%', 1],
      ['10-20', '10–20%', 1],
      ['20+', '20% 以上', 1],
    ])
    // The deal 1.46 days after the change is seen with every observation window.
    const cases: Array<[string, number]> = [
      ['3', 1],
      ['15', 1],
      ['30', 1],
    ]
    for (const [days, sold] of cases)
      expect([days, cards(await ok(analysis(w.dealer, 'pricing', `&days=${days}`))).soldAfterCount.value]).toEqual([days, sold])
  })

  it('staff: recoveries by the recovery employee, deals by the salesperson, after-sale orders', async () => {
    const a = await ok(analysis(w.dealer, 'staff'))
    const c = cards(a)
    expect(Object.fromEntries(Object.entries(c).map(([k, x]: [string, any]) => [k, [x.value, x.previous]]))).toEqual({
      staffCount: [3, 2],
      recoveryCount: [4, 2],
      salesCount: [3, 1],
      salesAmount: ['2600.00', '250.00'],
      grossProfit: ['800.00', '150.00'],
      perCapitaSales: ['866.67', '125.00'],
    })
    const cols = ['recoveryCount', 'recoveryCost', 'salesCount', 'salesAmount', 'grossProfit', 'avgTurnoverDays', 'afterSaleCount']
    expect(rows(a, 'staff', cols).map((r: any[]) => [r[0], ...r.slice(2)])).toEqual([
      [ids.admin, 0, '0.00', 2, '1800.00', '200.00', 1.5, 1],
      [ids.e2, 1, '0.00', 1, '800.00', '600.00', 2, 1],
      [ids.e1, 2, '300.00', 0, '0.00', '0.00', undefined, 0],
    ])
  })

  it('after-sale: orders, refunds, compensation, profit and loss, settle status and reasons', async () => {
    const a = await ok(analysis(w.dealer, 'after-sale'))
    const c = cards(a)
    expect(Object.fromEntries(Object.entries(c).map(([k, x]: [string, any]) => [k, [x.value, x.previous, !!x.snapshot]]))).toEqual({
      afterSaleCreated: [2, 0, false],
      afterSaleHandled: [2, 0, false],
      refundAmount: ['100.00', '0.00', false],
      compensationAmount: ['30.00', '0.00', false],
      // Recovery orders not paid: every non-void account with a cost (r1 100, r2 200, r5 80, p1 100).
      recoveryUnsettled: ['480.00', undefined, true],
      // Deals not received: 270 + 790 + 1400 + 250.
      salesUnsettled: ['2710.00', undefined, true],
    })
    expect(rows(a, 'pl', ['current', 'previous', 'change'])).toEqual([
      ['salesAmount', '销售额', '2600.00', '250.00', 9.4],
      ['salesCost', '销售成本', '300.00', '100.00', 2],
      ['platformFees', '平台佣金', '30.00', '0.00', undefined],
      ['consignmentFees', '代售费', '0.00', '0.00', undefined],
      ['insuranceFees', '卖方包赔费用', '10.00', '0.00', undefined],
      ['grossProfit', '毛利', '800.00', '150.00', 4.333333],
      ['netProfit', '净利润', '760.00', '150.00', 4.066667],
      ['refundAmount', '退款', '100.00', '0.00', undefined],
      ['compensationAmount', '赔偿', '30.00', '0.00', undefined],
      ['cashflow', '现金流', '2090.00', '150.00', 12.933333],
    ])
    expect(rows(a, 'settleStatus', ['recoveryOrders', 'recoveryUnsettled', 'salesOrders', 'salesUnsettled'])).toEqual([
      ['待结算', '待结算', 4, '380.00', 3, '2460.00'],
      ['部分结算', '部分结算', 0, '0.00', 0, '0.00'],
      ['已结算', '已结算', 0, '0.00', 0, '0.00'],
      ['超额结算', '超额结算', 0, '0.00', 0, '0.00'],
    ])
    expect(rows(a, 'byReason', ['count', 'refundAmount', 'compensationAmount'])).toEqual([['as-lost', '账号找回', 2, '100.00', '30.00']])
    expect(rows(a, 'byPlan', ['count', 'refundAmount', 'compensationAmount'])).toEqual([
      ['退款退号', '退款退号', 1, '100.00', '0.00'],
      ['部分赔偿', '部分赔偿', 1, '0.00', '30.00'],
    ])
  })

  it('every card that is not a snapshot carries the figure of the previous period as its previous', async () => {
    const tabs = ['sales', 'recovery', 'stock', 'stores', 'pricing', 'staff', 'after-sale']
    for (const tab of tabs) {
      const a = await ok(analysis(w.dealer, tab))
      const before = await ok(w.dealer.get(`/statistics/analysis?from=${a.compareFrom}&to=${a.compareTo}&tab=${tab}`))
      const expected = Object.fromEntries(before.cards.filter((c: any) => !c.snapshot).map((c: any) => [c.key, c.value]))
      const got = Object.fromEntries(a.cards.filter((c: any) => !c.snapshot).map((c: any) => [c.key, c.previous]))
      expect([tab, got]).toEqual([tab, expected])
    }
    // Periods of other lengths: the same number of days right before.
    const cases: Array<[string, string, string, string]> = [
      ['2026-11-08', '2026-11-08', '2026-11-07', '2026-11-07'],
      ['2026-03-01', '2026-03-31', '2026-01-29', '2026-02-28'],
      ['2024-03-01', '2024-03-02', '2024-02-28', '2024-02-29'],
    ]
    for (const [from, to, compareFrom, compareTo] of cases) {
      const a = await ok(w.dealer.get(`/statistics/analysis?from=${from}&to=${to}&tab=sales`))
      expect([a.compareFrom, a.compareTo]).toEqual([compareFrom, compareTo])
    }
  })

  it('filters narrow every tab: game, vendor and employee', async () => {
    const cases: Array<[string, string, string, unknown]> = [
      ['sales', `&gameId=${games?.b}`, 'salesCount', 1],
      ['sales', '&vendor=厂商甲', 'salesAmount', '1100.00'],
      ['sales', '&employeeId=E2', 'salesCount', 1],
      ['recovery', `&gameId=${games?.b}`, 'recoveryCount', 2],
      ['recovery', '&employeeId=E2', 'voidedCount', 1],
      ['recovery', '&employeeId=E1', 'recoveryCost', '300.00'],
      ['stock', '&vendor=厂商甲', 'stockCount', 0],
      ['staff', '&employeeId=E2', 'salesAmount', '800.00'],
      ['after-sale', '&employeeId=E2', 'compensationAmount', '30.00'],
      ['after-sale', '&employeeId=E2', 'refundAmount', '0.00'],
      ['sales', '&gameId=unknown-game', 'salesCount', 0],
    ]
    for (const [tab, filter, key, value] of cases) {
      const q = filter.replace('E1', ids.e1).replace('E2', ids.e2)
      const a = await ok(analysis(w.dealer, tab, q))
      expect([tab, filter, cards(a)[key].value]).toEqual([tab, filter, value])
    }
  })

  it('bands: the normalised limits, with pieces that are no amount ignored', async () => {
    const standard = [
      ['500 以下', 1],
      ['500–1000', 1],
      ['1000 及以上', 1],
    ]
    const cases: Array<[string, unknown[]]> = [
      [
        '300,800',
        [
          ['300–800', 1],
          ['800 及以上', 2],
        ],
      ],
      [
        '800,abc,-5,300,300,0,1e3,12.345',
        [
          ['300–800', 1],
          ['800 及以上', 2],
        ],
      ],
      ['299.5', [['299.5 及以上', 3]]],
      ['', standard],
      ['x,y', standard],
      ['300，800', standard],
    ]
    for (const [bands, expected] of cases) {
      const a = await ok(analysis(w.dealer, 'sales', `&bands=${encodeURIComponent(bands)}`))
      const used = table(a, 'byBand')
        .rows.filter((r: any) => r.salesCount > 0)
        .map((r: any) => [r.name, r.salesCount])
      expect([bands, used]).toEqual([bands, expected])
    }
  })

  it('refuses a bad query with its message and computes nothing', async () => {
    const cases: Array<[string, string]> = [
      ['to=2026-11-08&tab=sales', '请选择统计日期'],
      ['from=2026-11-02&tab=sales', '请选择统计日期'],
      ['from=2026-11-31&to=2026-12-01&tab=sales', '日期格式不正确'],
      ['from=2026/11/02&to=2026-12-01&tab=sales', '日期格式不正确'],
      ['from=2026-11-09&to=2026-11-08&tab=sales', '开始日期不能晚于结束日期'],
      ['from=2024-11-02&to=2026-11-02&tab=sales', '统计日期最多 24 个月'],
      [`${range}&tab=report`, '统计页签无效'],
      [`${range}`, '统计页签无效'],
      [`${range}&tab=pricing&days=5`, '观察天数无效'],
      [`${range}&tab=pricing&days=7.0`, '观察天数无效'],
      [`${range}&tab=sales&gameId=${'g'.repeat(65)}`, '筛选条件无效'],
      [`${range}&tab=sales&vendor=${'厂'.repeat(101)}`, '筛选条件无效'],
    ]
    for (const [query, message] of cases) {
      const res = await w.dealer.get(`/statistics/analysis?${query}`)
      expect([query, res.status, res.body.code, res.body.message]).toEqual([query, 400, 'VALIDATION_FAILED', message])
    }
    // Only holders of statistics.view read the tabs or export them.
    for (const path of ['/statistics/analysis', '/statistics/analysis/export'])
      expect((await seller.get(`${path}?${range}&tab=sales&table=byGame`)).status).toBe(403)
    // The longest range is 24 months less a day.
    await ok(w.dealer.get('/statistics/analysis?from=2024-11-02&to=2026-11-01&tab=sales'))
  })
})

const COST_KEYS = [
  'costPrice',
  'cost',
  'totalCost',
  'stockCost',
  'recoveryCost',
  'avgRecoveryCost',
  'profit',
  'profitRate',
  'profitPendingCount',
  'avgProfit',
  'salesCost',
  'grossProfit',
  'grossProfitRate',
  'avgGrossProfit',
  'netProfit',
  'expectedProfit',
  'agedCost',
  'cashflow',
  'lossCount',
  'inTransitCost',
  'recoveryUnsettled',
  'recoveryPaid',
  'recoveryPayable',
]
const TABS = ['sales', 'recovery', 'stock', 'stores', 'pricing', 'staff', 'after-sale']

/** Every place a cost figure could hide: keys, card and column keys, list-row ids. */
function costTraces(value: unknown, path = '$', out: string[] = []): string[] {
  if (Array.isArray(value)) value.forEach((v, i) => costTraces(v, `${path}[${i}]`, out))
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (COST_KEYS.includes(k)) out.push(`${path}.${k}`)
      if ((k === 'key' || k === 'id' || k === 'defaultSort') && typeof v === 'string' && COST_KEYS.includes(v))
        out.push(`${path}.${k}=${v}`)
      costTraces(v, `${path}.${k}`, out)
    }
  }
  return out
}

describe('cost confidentiality', () => {
  it('a user without account.cost gets no cost figure from any tab; one with it gets them', async () => {
    for (const tab of TABS) {
      const a = await ok(analysis(viewer, tab))
      expect([tab, costTraces(a)]).toEqual([tab, []])
      expect(a.tables.length, tab).toBeGreaterThan(0)
    }
    const recovery = await ok(analysis(viewer, 'recovery'))
    expect(recovery.tables.map((t: any) => t.key)).toEqual(['byChannel', 'byEmployee', 'byGame'])
    const pl = table(await ok(analysis(viewer, 'after-sale')), 'pl').rows.map((r: any) => r.id)
    expect(pl).toEqual(['salesAmount', 'platformFees', 'consignmentFees', 'insuranceFees', 'refundAmount', 'compensationAmount'])
    expect(cards(await ok(analysis(viewer, 'stock'))).listedValue.value).toBe('390.00')

    // Every tab but pricing carries cost figures for a user who may see them.
    for (const tab of TABS) expect([tab, costTraces(await ok(analysis(w.dealer, tab))).length > 0]).toEqual([tab, tab !== 'pricing'])
  })
})

/** The workbook's first sheet as rows of cell values (through the spreadsheet library's dump tool). */
function readBook(payload: any) {
  const file = join(work, `${randomUUID()}.xlsx`)
  writeFileSync(file, Buffer.from(payload.data, 'base64'))
  const out = JSON.parse(execFileSync(join(repoRoot, 'build', 'bin', 'orv-sheet-dump'), [file, 'xl/styles.xml'], { encoding: 'utf8' }))
  if (out.error) throw new Error(out.error)
  const sheet = out.sheets[0]
  return {
    name: sheet.name as string,
    rows: sheet.rows.map((r: any) => r.cells.map((c: any) => c[2])) as unknown[][],
    // Cells by column, empty ones undefined.
    grid: sheet.rows.map((r: any) => {
      const out: unknown[] = []
      for (const [col, , value] of r.cells) out[col - (sheet.rows[0].cells[0][0] ?? 0)] = value
      return out
    }) as unknown[][],
    styles: out.parts['xl/styles.xml'] as string,
  }
}

describe('exports', () => {
  it('writes the shown table as a workbook with one operation-log row', async () => {
    const before = Number(
      sql(w.svc, `SELECT COUNT(*) FROM operation_logs WHERE tenant_id = ${sqlText(w.tenantId)} AND action LIKE '导出统计表%'`),
    )
    const payload = await ok(w.dealer.get(`/statistics/analysis/export?${range}&tab=sales&table=byStore`))
    expect(payload.fileName).toBe('销售_按店铺_2026-11-02_2026-11-08.xlsx')
    expect(payload.mimeType).toBe('application/vnd.openxmlformats-officedocument.spreadsheetml.sheet')
    const book = readBook(payload)
    expect(book.name).toBe('按店铺')
    expect(book.rows[0]).toEqual(['#', '店铺', '成交单数', '销售额', '平均成交价', '毛利', '毛利率', '平均周转天数'])
    expect(book.rows.slice(1).map((r) => r.slice(0, 4))).toEqual([
      [1, '选号页', 1, 1500],
      [2, '盼之一店', 1, 800],
      [3, '螃蟹一店', 1, 300],
    ])
    expect(book.styles).toContain('#,##0.00')
    expect(book.styles).toContain('0.00%')
    // Every cell is the answer's value: money and rates as numbers, absent values empty.
    const answer = table(await ok(analysis(w.dealer, 'sales')), 'byStore')
    const expected = answer.rows.map((r: any, i: number) => [
      i + 1,
      r.name,
      ...answer.columns.map((c: any) => (r[c.key] === undefined ? undefined : Number(r[c.key]))),
    ])
    expect(book.grid.slice(1).map((r) => Array.from({ length: expected[0].length }, (_, i) => r[i]))).toEqual(expected)
    const logs = sql(
      w.svc,
      `SELECT action FROM operation_logs WHERE tenant_id = ${sqlText(w.tenantId)} AND action LIKE '导出统计表%' ORDER BY created_at`,
    ).split('\n')
    expect(logs.length).toBe(before + 1)
    expect(logs.at(-1)).toBe('导出统计表 销售·按店铺 2026-11-02 至 2026-11-08')
  })

  it('refuses a table the tab does not answer for this caller', async () => {
    const cases: Array<[Client, string, string]> = [
      [w.dealer, 'sales', 'byChannel'],
      [w.dealer, 'sales', ''],
      [viewer, 'recovery', 'byBand'],
    ]
    for (const [c, tab, t] of cases) {
      const res = await c.get(`/statistics/analysis/export?${range}&tab=${tab}&table=${t}`)
      expect([tab, t, res.status, res.body.message]).toEqual([tab, t, 400, '未找到该统计表'])
    }
    const own = readBook(await ok(viewer.get(`/statistics/analysis/export?${range}&tab=after-sale&table=pl`)))
    expect(own.rows.map((r) => r[0])).toEqual(['项目', '销售额', '平台佣金', '代售费', '卖方包赔费用', '退款', '赔偿'])
    const stores = readBook(await ok(viewer.get(`/statistics/analysis/export?${range}&tab=sales&table=byStore`)))
    expect(stores.rows[0]).toEqual(['#', '店铺', '成交单数', '销售额', '平均成交价', '平均周转天数'])
  })
})

describe('agreement and cache', () => {
  it('the figures the tabs share with the operating report are the report total of the same range and filter', async () => {
    const cases: Array<[string, string, string, string]> = [
      ['sales', 'salesCount', '', 'salesCount'],
      ['sales', 'salesAmount', '', 'salesAmount'],
      ['sales', 'grossProfit', '', 'grossProfit'],
      ['sales', 'salesAmount', `&gameId=GA`, 'salesAmount'],
      ['recovery', 'recoveryCount', '', 'recoveryCount'],
      ['recovery', 'recoveryCost', '&vendor=厂商乙', 'recoveryCost'],
      ['after-sale', 'refundAmount', '', 'refundAmount'],
      ['after-sale', 'compensationAmount', '&employeeId=E2', 'compensationAmount'],
      ['stores', 'salesAmount', '&employeeId=E2', 'salesAmount'],
      ['staff', 'recoveryCount', '&employeeId=E1', 'recoveryCount'],
    ]
    for (const [tab, card, filter, field] of cases) {
      const q = filter.replace('GA', games.a).replace('E1', ids.e1).replace('E2', ids.e2)
      const a = await ok(analysis(w.dealer, tab, q))
      const report = await ok(w.dealer.get(`/statistics/report?${range}&granularity=week${q}`))
      expect([tab, card, filter, cards(a)[card].value]).toEqual([tab, card, filter, report.total[field]])
    }
  })

  it('answers a repeated call from the cache until a write changes a figure', async () => {
    const first = await ok(analysis(w.dealer, 'recovery'))
    await new Promise((r) => setTimeout(r, 20))
    const again = await ok(analysis(w.dealer, 'recovery'))
    expect(again.updatedAt).toBe(first.updatedAt)
    // A cost edited through the inventory: the next call recomputes.
    const r5 = (await ok(w.dealer.get(`/game-accounts/${ids.r5}`))).account
    await ok(
      w.dealer.patchEncrypted(`/game-accounts/${ids.r5}`, { version: r5.version, costPrice: '70' }, { 'Idempotency-Key': randomUUID() }),
    )
    const after = await ok(analysis(w.dealer, 'recovery'))
    expect(after.updatedAt).not.toBe(first.updatedAt)
    expect(cards(after).recoveryCost.value).toBe('370.00')
    await ok(
      w.dealer.patchEncrypted(
        `/game-accounts/${ids.r5}`,
        { version: r5.version + 1, costPrice: '80' },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
    expect(cards(await ok(analysis(w.dealer, 'recovery'))).recoveryCost.value).toBe('380.00')
  })
})
