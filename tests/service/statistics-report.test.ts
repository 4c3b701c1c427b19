// The operating report, its sales detail and their workbooks over HTTP: a small tenant built
// through the real endpoints (accounts, sales, completions, voids, restores, revocations,
// after-sale handling), its times moved into the past, the spans rebuilt, and every figure
// checked against a table written by hand.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { cpSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import {
  randomUUID,
  registerTenant,
  repoRoot,
  serviceBin,
  signIn,
  signInOperator,
  sqlText,
  startService,
  testDatabase,
  type Client,
  type Service,
} from './harness'
import { createStore, ok } from './tasks-fixture'
import { sql } from './trading-fixture'

const dumpBin = join(repoRoot, 'build', 'bin', 'orv-sheet-dump')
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

// ---- business days (Asia/Shanghai, UTC+8)
const DAY = 86_400_000
const SHIFT = 8 * 3_600_000
const dayOf = (ms: number) => Math.floor((ms + SHIFT) / DAY)
const ymd = (d: number) => new Date(d * DAY).toISOString().slice(0, 10)
/** The instant of a Beijing wall-clock time on business day d. */
const at = (d: number, hms = '12:00:00.000') => {
  const [h, m, s] = hms.split(':').map(Number)
  return new Date(d * DAY - SHIFT + ((h * 60 + m) * 60 + s) * 1000).toISOString()
}
const today = dayOf(Date.now())
// A Monday three to four weeks back: d0 .. d9 all lie in the past.
const d0 = today - 21 - ((today - 21 + 3) % 7)
const day = (n: number) => d0 + n

let svc: Service
let dealer: Client
let viewer: Client
let costViewer: Client
let tenantId: string
let boss: { username: string; password: string }
let work: string
const games = { g1: '', g2: '' }
const gameRows: Record<string, { name: string; code: string }> = {}
const stores = { s1: '', s2: '' }
let employee = ''
const acc: Record<string, string> = {}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))
const q = (params: Record<string, string | number | undefined>) =>
  new URLSearchParams(Object.entries(params).filter(([, v]) => v !== undefined) as [string, string][]).toString()

/** Runs an account's action now, then moves the history rows it wrote to `when`. */
async function step(id: string, when: string, run: () => Promise<unknown>) {
  await sleep(3)
  const mark = new Date().toISOString()
  await sleep(3)
  await run()
  sql(svc, `UPDATE account_changes SET created_at = ${sqlText(when)} WHERE account_id = ${sqlText(id)} AND created_at >= ${sqlText(mark)}`)
  return mark
}
const act = (id: string, action: string, body: unknown = {}) =>
  ok(dealer.post(`/game-accounts/${id}/actions/${action}`, body, { 'Idempotency-Key': randomUUID() }))

async function createAccount(name: string, gameId: string, acquired: string, costPrice?: string, recoveryEmployeeId?: string) {
  const body: Record<string, unknown> = { gameId, loginAccount: `st${randomBytes(5).toString('hex')}` }
  if (costPrice) body.costPrice = costPrice
  if (recoveryEmployeeId) body.recoveryEmployeeId = recoveryEmployeeId
  const id = (await ok(dealer.postEncrypted('/game-accounts', body, { 'Idempotency-Key': randomUUID() }))).id as string
  const secs = Math.floor(Date.parse(acquired) / 1000)
  sql(
    svc,
    `UPDATE game_accounts SET acquired_at = ${sqlText(acquired)}, stocked_at = ${sqlText(acquired)}, created_at = ${sqlText(acquired)},
       stock_since = ${secs}, status = '已上架' WHERE id = ${sqlText(id)};
     UPDATE account_changes SET created_at = ${sqlText(acquired)} WHERE account_id = ${sqlText(id)}`,
  )
  acc[name] = id
  return id
}

function listOn(accountId: string, storeId: string) {
  const id = `L${randomBytes(6).toString('hex')}`
  const [platform, label] = storeId === stores.s2 ? ['panzhi', '盼之'] : ['pangxie', '螃蟹']
  const ext = `P${randomBytes(4).toString('hex')}`
  const now = new Date().toISOString()
  sql(
    svc,
    `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, external_id,
       external_code, state, review_result, created_at, updated_at)
     VALUES (${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(accountId)}, ${sqlText(platform)}, ${sqlText(label)}, '',
       ${sqlText(storeId)}, ${sqlText(ext)}, ${sqlText('SN-' + ext)}, '上架中', '审核通过', ${sqlText(now)}, ${sqlText(now)})`,
  )
  return id
}

async function sell(id: string, when: string, storeId: string) {
  const listingId = listOn(id, storeId)
  await step(id, when, () => act(id, 'sell', { listingId }))
  sql(svc, `UPDATE account_sales SET sold_at = ${sqlText(when)} WHERE account_id = ${sqlText(id)} AND status = '处理中'`)
}

async function complete(id: string, when: string, fields: Record<string, unknown>) {
  const mark = await step(id, when, () => act(id, 'sale-complete', { orderNo: `NO-${randomBytes(3).toString('hex')}`, ...fields }))
  sql(
    svc,
    `UPDATE account_sales SET completed_at = ${sqlText(when)} WHERE account_id = ${sqlText(id)} AND completed_at >= ${sqlText(mark)}`,
  )
}

/** Opens a sales after-sale order and handles it at once, both at `when`. */
async function afterSale(id: string, when: string, plan: string, amount: string) {
  await step(id, when, async () => {
    await act(id, 'after-sale-open', { reasonId: 'st-lost' })
    const order = (await ok(dealer.get(`/game-accounts/${id}`))).account.afterSaleOrder
    await ok(
      dealer.post(
        `/after-sale-orders/${order.id}/handle`,
        { finish: true, plan, amount, handleNotes: '' },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
  })
  sql(svc, `UPDATE after_sale_orders SET created_at = ${sqlText(when)}, handled_at = ${sqlText(when)} WHERE account_id = ${sqlText(id)}`)
  const refunds = sql(svc, `SELECT refunds FROM account_sales WHERE account_id = ${sqlText(id)} AND refunded_cents > 0`)
  if (refunds) {
    const list = JSON.parse(refunds).map((r: any) => ({ ...r, refundedAt: when }))
    sql(svc, `UPDATE account_sales SET refunds = ${sqlText(JSON.stringify(list))} WHERE account_id = ${sqlText(id)} AND refunded_cents > 0`)
  }
}

function rebuild(): string {
  return execFileSync(serviceBin, ['--rebuild-statistics', '--data', svc.dataDir, ...(svc.database ? ['--database', svc.database] : [])], {
    encoding: 'utf8',
  })
}

async function employeeWith(permissions: string[]) {
  const role = await ok(dealer.post('/role-permissions/roles', { name: `统计${randomBytes(3).toString('hex')}`, description: '' }))
  await ok(dealer.put('/role-permissions', { policies: { [role.id]: permissions } }))
  const dep = await ok(dealer.post('/departments', { name: `部门${randomBytes(2).toString('hex')}` }))
  const username = `st${randomBytes(3).toString('hex')}`
  const created = await ok(
    dealer.postEncrypted('/employees', {
      name: '统计员',
      enabled: true,
      departmentId: dep.id,
      username,
      password: 'Password-1',
      roles: [role.id],
    }),
  )
  return { id: created.id as string, client: await signIn(svc, username, 'Password-1') }
}

beforeAll(async () => {
  svc = await startService()
  work = mkdtempSync(join(tmpdir(), 'orv-stat-'))
  const operator = (await signInOperator(svc)).client
  const registered = await registerTenant(svc, operator)
  boss = registered
  dealer = registered.client
  tenantId = registered.tenantId
  for (const [key, name, vendor] of [
    ['g1', '统计甲', '厂商甲'],
    ['g2', '统计乙', ' 厂商乙 '],
  ] as const) {
    const game = await ok(
      operator.post('/games', {
        name: `${name}${randomBytes(2).toString('hex')}`,
        code: `TJ${randomBytes(3).toString('hex').toUpperCase()}`,
        vendor,
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
      }),
    )
    games[key] = game.id
    gameRows[key] = game
  }
  stores.s1 = await createStore(svc, dealer, { name: '螃蟹统计店' })
  stores.s2 = await createStore(svc, dealer, { name: '盼之统计店', platform: 'panzhi' })
  await ok(dealer.post('/dictionary-items', { id: 'st-lost', type: 'after_sale_reason', label: '账号找回', enabled: true }))
  const recoverer = await employeeWith([])
  employee = recoverer.id
  sql(svc, `UPDATE employees SET can_recover = 1 WHERE id = ${sqlText(employee)}`)
  viewer = (await employeeWith(['statistics.view'])).client
  costViewer = (await employeeWith(['statistics.view', 'account.cost'])).client

  // d0..d9: see the table of expected figures below.
  const a1 = await createAccount('a1', games.g1, at(day(0), '10:00:00.000'), '100.00', employee)
  const a2 = await createAccount('a2', games.g1, at(day(0), '11:00:00.000'), '200.00', employee)
  const a3 = await createAccount('a3', games.g1, at(day(1), '09:00:00.000'))
  const a4 = await createAccount('a4', games.g2, at(day(1), '10:00:00.000'), '150.00')
  const a5 = await createAccount('a5', games.g1, at(day(1), '11:00:00.000'), '80.00')
  const a6 = await createAccount('a6', games.g2, at(day(0), '12:00:00.000'), '60.00', employee)
  const a7 = await createAccount('a7', games.g1, at(day(2), '09:00:00.000'), '120.00')
  const a8 = await createAccount('a8', games.g2, at(day(3), '09:00:00.000'), '90.00')
  const a9 = await createAccount('a9', games.g1, at(day(0), '13:00:00.000'), '50.00')

  await sell(a1, at(day(1), '09:00:00.000'), stores.s1)
  await complete(a1, at(day(2), '23:59:59.999'), { salePrice: '300.00', platformFee: '10.00' })
  await afterSale(a1, at(day(5)), '部分赔偿', '30.00')
  await sell(a2, at(day(1), '10:00:00.000'), stores.s2)
  await complete(a2, at(day(3), '00:00:00.000'), { salePrice: '150.00' })
  await sell(a3, at(day(1), '12:00:00.000'), stores.s1)
  await complete(a3, at(day(4), '12:00:00.000'), { salePrice: '500.00' })
  await sell(a4, at(day(2), '12:00:00.000'), stores.s2)
  await complete(a4, at(day(4), '13:00:00.000'), { salePrice: '400.00' })
  sql(svc, `UPDATE account_sales SET price_status = '待确认' WHERE account_id = ${sqlText(a4)}`)
  await step(a5, at(day(2), '10:00:00.000'), () => act(a5, 'void', { reason: '测试作废' }))
  await step(a5, at(day(6), '10:00:00.000'), () => act(a5, 'void-restore', { reason: '误操作' }))
  await step(a6, at(day(8), '10:00:00.000'), () => act(a6, 'void', { reason: '测试作废' }))
  await sell(a7, at(day(2), '10:00:00.000'), stores.s1)
  await complete(a7, at(day(3), '10:00:00.000'), { salePrice: '200.00' })
  await step(a7, at(day(4), '10:00:00.000'), () => act(a7, 'sale-revoke', { target: 'selling', reason: '买家反悔' }))
  sql(
    svc,
    `UPDATE account_sales SET sold_at = ${sqlText(at(day(4), '10:00:00.000'))} WHERE account_id = ${sqlText(a7)} AND status = '处理中'`,
  )
  const code = `C${randomBytes(3).toString('hex').toUpperCase()}`
  sql(
    svc,
    `INSERT INTO selection_codes (tenant_id, code, account_id, entry_id, created_at, last_copied_at)
     VALUES (${sqlText(tenantId)}, ${sqlText(code)}, ${sqlText(a8)}, '', ${sqlText(new Date().toISOString())}, ${sqlText(new Date().toISOString())})`,
  )
  await step(a8, at(day(5), '10:00:00.000'), () => act(a8, 'sell', { selectionCode: code, via: 'selection' }))
  sql(
    svc,
    `UPDATE account_sales SET sold_at = ${sqlText(at(day(5), '10:00:00.000'))} WHERE account_id = ${sqlText(a8)} AND status = '处理中'`,
  )
  await complete(a8, at(day(6), '10:00:00.000'), { salePrice: '250.00', insured: true, insurancePayer: '' })
  await sell(a9, at(day(1), '11:00:00.000'), stores.s1)
  await complete(a9, at(day(2), '14:00:00.000'), { salePrice: '100.00' })
  await afterSale(a9, at(day(7)), '退款退号', '40.00')
  expect(rebuild()).toMatch(/rebuilt the stock spans of \d+ accounts/)
}, 240_000)

afterAll(async () => {
  await svc?.cleanup()
  if (work) rmSync(work, { recursive: true, force: true })
})

type Fig = Record<string, string | number | undefined>
// Per business day d0..d9, by hand: recovery by acquisition (a6 is void now, a5 restored),
// sales by completion (a7's was revoked, a4's price awaits confirmation, a3 has no cost, a8's
// insurance payer is open), the refund and the compensation by handling, stock and on-sale
// accounts at the end of each day.
const DAYS: Fig[] = [
  {
    recoveryCount: 3,
    recoveryCost: '350.00',
    avgRecoveryCost: '116.67',
    salesCount: 0,
    salesAmount: '0.00',
    grossProfit: '0.00',
    profit: '0.00',
    profitPendingCount: 0,
    lossCount: 0,
    refundAmount: '0.00',
    refundCount: 0,
    compensationAmount: '0.00',
    cashflow: '-350.00',
    stockCount: 4,
    stockCost: '410.00',
    inTransitCount: 0,
    inTransitCost: '0.00',
  },
  {
    recoveryCount: 3,
    recoveryCost: '230.00',
    avgRecoveryCost: '115.00',
    salesCount: 0,
    salesAmount: '0.00',
    cashflow: '-230.00',
    stockCount: 7,
    stockCost: '640.00',
    inTransitCount: 4,
    inTransitCost: '350.00',
  },
  {
    recoveryCount: 1,
    recoveryCost: '120.00',
    salesCount: 2,
    salesAmount: '400.00',
    avgSale: '200.00',
    grossProfit: '250.00',
    profit: '240.00',
    avgProfit: '120.00',
    profitRate: 0.6,
    profitPendingCount: 0,
    lossCount: 0,
    cashflow: '280.00',
    stockCount: 5,
    stockCost: '530.00',
    inTransitCount: 4,
    inTransitCost: '470.00',
  },
  {
    recoveryCount: 1,
    recoveryCost: '90.00',
    salesCount: 1,
    salesAmount: '150.00',
    grossProfit: '-50.00',
    profit: '-50.00',
    profitRate: -0.333333,
    lossCount: 1,
    cashflow: '60.00',
    stockCount: 4,
    stockCost: '300.00',
    inTransitCount: 2,
    inTransitCost: '150.00',
  },
  {
    recoveryCount: 0,
    recoveryCost: '0.00',
    avgRecoveryCost: undefined,
    salesCount: 2,
    salesAmount: '500.00',
    avgSale: '500.00',
    grossProfit: '0.00',
    profit: '0.00',
    avgProfit: undefined,
    profitRate: undefined,
    profitPendingCount: 2,
    cashflow: '500.00',
    stockCount: 3,
    stockCost: '270.00',
    inTransitCount: 1,
    inTransitCost: '120.00',
  },
  {
    salesCount: 0,
    compensationAmount: '30.00',
    cashflow: '-30.00',
    stockCount: 3,
    stockCost: '270.00',
    inTransitCount: 2,
    inTransitCost: '210.00',
  },
  {
    salesCount: 1,
    salesAmount: '250.00',
    grossProfit: '160.00',
    profit: '0.00',
    avgProfit: undefined,
    profitPendingCount: 0,
    cashflow: '250.00',
    stockCount: 3,
    stockCost: '260.00',
    inTransitCount: 1,
    inTransitCost: '120.00',
  },
  { refundAmount: '40.00', refundCount: 1, cashflow: '-40.00', stockCount: 3, stockCost: '260.00', inTransitCount: 1 },
  { cashflow: '0.00', stockCount: 2, stockCost: '200.00', inTransitCount: 1, inTransitCost: '120.00' },
  { recoveryCount: 0, salesCount: 0, cashflow: '0.00', stockCount: 2, stockCost: '200.00', inTransitCount: 1, inTransitCost: '120.00' },
]
const TOTAL: Fig = {
  key: 'total',
  label: '合计',
  recoveryCount: 8,
  recoveryCost: '790.00',
  avgRecoveryCost: '112.86',
  salesCount: 6,
  salesAmount: '1300.00',
  avgSale: '260.00',
  grossProfit: '360.00',
  profit: '190.00',
  profitPendingCount: 2,
  avgProfit: '63.33',
  profitRate: 0.345455,
  lossCount: 1,
  cashflow: '440.00',
  refundAmount: '40.00',
  refundCount: 1,
  compensationAmount: '30.00',
  stockCount: 2,
  stockCost: '200.00',
  inTransitCount: 1,
  inTransitCost: '120.00',
}

const expectFigures = (row: any, fig: Fig, where: string) => {
  for (const [k, v] of Object.entries(fig)) expect([where, k, row[k]]).toEqual([where, k, v])
}
const report = (c: Client, params: Record<string, string | number | undefined>) => c.get(`/statistics/report?${q(params)}`)
const range = { from: ymd(day(0)), to: ymd(day(9)) }

describe('the operating report', () => {
  it('answers every figure per day and for the total', async () => {
    const r = await ok(report(dealer, { ...range, granularity: 'day' }))
    expect(r.rows.map((x: any) => x.key)).toEqual(DAYS.map((_, i) => ymd(day(i))))
    expect(r.rows[0].label).toBe(ymd(day(0)).slice(5))
    DAYS.forEach((fig, i) => expectFigures(r.rows[i], fig, `d${i}`))
    expectFigures(r.total, TOTAL, 'total')
    expect(r.total.storeSales).toEqual({ [stores.s1]: '900.00', [stores.s2]: '150.00', selection: '250.00' })
    expect(r.rows[2].storeSales).toEqual({ [stores.s1]: '400.00' })
    expect(r.stores).toEqual([
      { id: stores.s1, name: '螃蟹统计店' },
      { id: stores.s2, name: '盼之统计店' },
      { id: 'selection', name: '选号页' },
    ])
  })

  it('clips weeks to the range and rolls days into months', async () => {
    // d2 is a Wednesday, d8 the Tuesday after.
    const w = await ok(report(dealer, { from: ymd(day(2)), to: ymd(day(8)), granularity: 'week' }))
    const label = (a: number, b: number) => `${ymd(day(a)).slice(5)}~${ymd(day(b)).slice(5)}`
    expect(w.rows.map((x: any) => [x.key, x.label])).toEqual([
      [ymd(day(2)), label(2, 6)],
      [ymd(day(7)), label(7, 8)],
    ])
    expectFigures(
      w.rows[0],
      {
        recoveryCount: 2,
        recoveryCost: '210.00',
        salesCount: 6,
        salesAmount: '1300.00',
        compensationAmount: '30.00',
        stockCount: 3,
        inTransitCount: 1,
      },
      'week 1',
    )
    expectFigures(w.rows[1], { recoveryCount: 0, salesCount: 0, refundAmount: '40.00', stockCount: 2, stockCost: '200.00' }, 'week 2')
    expectFigures(w.total, { salesCount: 6, refundCount: 1, stockCount: 2, inTransitCost: '120.00' }, 'weeks total')

    const m = await ok(report(dealer, { ...range, granularity: 'month' }))
    const months = [...new Set(DAYS.map((_, i) => ymd(day(i)).slice(0, 7)))]
    expect(m.rows.map((x: any) => x.key)).toEqual(months)
    expect(m.rows[0].label).toBe(`${months[0].slice(0, 4)}年${Number(months[0].slice(5))}月`)
    for (const [i, key] of months.entries()) {
      const days = DAYS.map((f, n) => ({ f, n })).filter(({ n }) => ymd(day(n)).startsWith(key))
      const sum = (k: string) => days.reduce((s, { f }) => s + Number(f[k] ?? 0), 0)
      expect(m.rows[i].salesCount).toBe(sum('salesCount'))
      expect(m.rows[i].stockCount).toBe(days[days.length - 1].f.stockCount)
    }
    expectFigures(m.total, TOTAL, 'month total')
  })

  const filters: Array<[string, Record<string, string>, Fig, number]> = [
    [
      'game',
      { gameId: 'g2' },
      { recoveryCount: 2, salesCount: 2, salesAmount: '250.00', refundAmount: '0.00', compensationAmount: '0.00', stockCount: 0 },
      1,
    ],
    [
      'vendor',
      { vendor: '厂商甲' },
      { recoveryCount: 6, salesCount: 4, salesAmount: '1050.00', refundAmount: '40.00', compensationAmount: '30.00', stockCount: 2 },
      3,
    ],
    ['trimmed vendor', { vendor: '厂商乙' }, { recoveryCount: 2, salesCount: 2 }, 1],
    ['unknown vendor', { vendor: '无此厂商' }, { recoveryCount: 0, salesCount: 0, stockCount: 0 }, 0],
    ['game and unknown vendor', { gameId: 'g2', vendor: '无此厂商' }, { recoveryCount: 0, salesCount: 0, stockCount: 0 }, 0],
    // recovery and stock by the recovery employee, sales by the salesperson (the employee sold nothing)
    [
      'employee',
      { employeeId: 'employee' },
      { recoveryCount: 2, recoveryCost: '300.00', salesCount: 0, refundCount: 0, compensationAmount: '0.00', stockCount: 0 },
      3,
    ],
    ['unknown employee', { employeeId: 'nobody' }, { recoveryCount: 0, salesCount: 0, stockCount: 0 }, 0],
  ]
  it.each(filters)('narrows by %s', async (_, filter, fig, firstStock) => {
    const params: Record<string, string> = { ...range, ...filter }
    if (filter.gameId) params.gameId = games[filter.gameId as 'g2']
    if (filter.employeeId === 'employee') params.employeeId = employee
    const r = await ok(report(dealer, params))
    expectFigures(r.total, fig, 'total')
    expect(r.rows[0].stockCount).toBe(firstStock)
  })

  const refusals: Array<[string, string, string]> = [
    ['no dates', '', '请选择统计日期'],
    ['no end', `from=${range.from}`, '请选择统计日期'],
    ['a month 13', 'from=2026-13-01&to=2026-12-31', '日期格式不正确'],
    ['an impossible day', 'from=2026-02-30&to=2026-03-02', '日期格式不正确'],
    ['slashes', 'from=2026/01/01&to=2026-01-02', '日期格式不正确'],
    ['a reversed range', 'from=2026-03-02&to=2026-03-01', '开始日期不能晚于结束日期'],
    ['over 24 months', 'from=2024-01-01&to=2026-01-01', '统计日期最多 24 个月'],
    ['an unknown granularity', `${q(range)}&granularity=year`, '统计粒度无效'],
    ['a long game id', `${q(range)}&gameId=${'g'.repeat(65)}`, '筛选条件无效'],
    ['a long vendor', `${q(range)}&vendor=${'厂'.repeat(101)}`, '筛选条件无效'],
  ]
  it.each(refusals)('refuses %s', async (_, query, message) => {
    for (const path of ['/statistics/report', '/statistics/report/export']) {
      const res = await dealer.get(`${path}?${query}`)
      expect([res.status, res.body.code, res.body.message]).toEqual([400, 'VALIDATION_FAILED', message])
    }
  })

  it('takes exactly 24 months', async () => {
    await ok(report(dealer, { from: '2024-01-01', to: '2025-12-31', granularity: 'month' }))
  })
})

function findCostKeys(value: unknown, path = '$'): string[] {
  if (Array.isArray(value)) return value.flatMap((v, i) => findCostKeys(v, `${path}[${i}]`))
  if (value && typeof value === 'object')
    return Object.entries(value).flatMap(([k, v]) => [
      ...(COST_KEYS.includes(k) ? [`${path}.${k}`] : []),
      ...findCostKeys(v, `${path}.${k}`),
    ])
  return []
}

async function readBook(payload: any) {
  const file = join(work, `${randomUUID()}.xlsx`)
  writeFileSync(file, Buffer.from(payload.data, 'base64'))
  const out = JSON.parse(execFileSync(dumpBin, [file, 'xl/worksheets/sheet1.xml', 'xl/styles.xml'], { encoding: 'utf8' }))
  if (out.error) throw new Error(out.error)
  return out as {
    sheets: { name: string; rows: { line: number; cells: [number, string, string | number][] }[] }[]
    parts: Record<string, string>
  }
}
const lineOf = (book: any, n: number) => (book.sheets[0].rows.find((r: any) => r.line === n)?.cells ?? []).map((c: any) => c[2])

describe('cost confidentiality', () => {
  it('strips every cost figure for a user without account.cost, keeps them with it', async () => {
    for (const granularity of ['day', 'week', 'month']) {
      const bare = await ok(report(viewer, { ...range, granularity }))
      expect(findCostKeys(bare)).toEqual([])
      expect(bare.total.salesAmount).toBe('1300.00')
      const full = await ok(report(costViewer, { ...range, granularity }))
      expect(full.total.grossProfit).toBe('360.00')
      expect(full.total.inTransitCost).toBe('120.00')
    }
    const book = await readBook(await ok(viewer.get(`/statistics/report/export?${q({ ...range, granularity: 'day' })}`)))
    const titles = lineOf(book, 2)
    expect(titles).toEqual([
      '收号数量',
      '销售数量',
      '销售额',
      '平均销售额',
      '退款金额',
      '退款笔数',
      '赔偿金额',
      '库存数量',
      '在途账号',
      '螃蟹统计店',
      '盼之统计店',
      '选号页',
    ])
  })
})

describe('the sales detail', () => {
  it('lists the counted sales newest first for administrators only', async () => {
    const r = await ok(dealer.get(`/statistics/report/sales?${q({ ...range, granularity: 'month', page: 1 })}`))
    expect([r.total, r.page, r.pageSize]).toEqual([6, 1, 50])
    expect(r.rows.map((x: any) => x.id && x.completedAt)).toEqual([
      at(day(6), '10:00:00.000'),
      at(day(4), '13:00:00.000'),
      at(day(4), '12:00:00.000'),
      at(day(3), '00:00:00.000'),
      at(day(2), '23:59:59.999'),
      at(day(2), '14:00:00.000'),
    ])
    const byPrice = Object.fromEntries(r.rows.map((x: any) => [x.completedAt, x]))
    expect(byPrice[at(day(2), '23:59:59.999')]).toMatchObject({
      store: '螃蟹统计店',
      cost: '100.00',
      price: '300.00',
      platformFee: '10.00',
      insurance: '无',
      sellerFees: '10.00',
      profit: '190.00',
    })
    expect(byPrice[at(day(6), '10:00:00.000')]).toMatchObject({ store: '选号页', insurance: '承担方待确认', sellerFees: '0.00' })
    expect(byPrice[at(day(6), '10:00:00.000')].profit).toBeUndefined()
    expect(byPrice[at(day(4), '13:00:00.000')].price).toBeUndefined()
    const beyond = await ok(dealer.get(`/statistics/report/sales?${q({ ...range, page: 2 })}`))
    expect([beyond.rows, beyond.total]).toEqual([[], 6])
    for (const c of [viewer, costViewer])
      for (const path of ['/statistics/report/sales', '/statistics/report/sales/export']) {
        const res = await c.get(`${path}?${q(range)}`)
        expect([path, res.status, res.body.message]).toEqual([path, 403, '没有权限执行此操作'])
      }
    const bad = await dealer.get(`/statistics/report/sales?${q({ ...range, page: 0 })}`)
    expect(bad.status).toBe(400)
  })
})

describe('workbooks', () => {
  it('writes the report with its grouped header and total row, and the sales with every sale', async () => {
    const payload = await ok(dealer.get(`/statistics/report/export?${q({ ...range, granularity: 'week' })}`))
    expect(payload.fileName).toBe(`经营报表_${range.from}_${range.to}_按周.xlsx`)
    expect(payload.mimeType).toBe('application/vnd.openxmlformats-officedocument.spreadsheetml.sheet')
    const book = await readBook(payload)
    expect(book.sheets.map((s) => s.name)).toEqual(['经营报表'])
    expect(lineOf(book, 1)).toEqual(['时间', '回收', '销售', '利润', '退款', '库存', '各店铺销售额'])
    expect(lineOf(book, 2).slice(0, 4)).toEqual(['收号数量', '回收价', '平均回收价', '销售数量'])
    const json = await ok(report(dealer, { ...range, granularity: 'week' }))
    const last = book.sheets[0].rows[book.sheets[0].rows.length - 1]
    expect(last.cells[0][2]).toBe('合计')
    expect(last.cells.find((c) => c[0] === 4)?.[2]).toBe(json.total.salesCount)
    expect(last.cells.find((c) => c[0] === 5)?.[2]).toBe(Number(json.total.salesAmount))
    expect(book.parts['xl/styles.xml']).toContain('#,##0.00')
    expect(book.parts['xl/worksheets/sheet1.xml']).toContain('<mergeCell ref="A1:A2"/>')

    const sales = await ok(dealer.get(`/statistics/report/sales/export?${q(range)}`))
    expect(sales.fileName).toBe(`出售明细_${range.from}_${range.to}.xlsx`)
    const sb = await readBook(sales)
    expect(sb.sheets[0].name).toBe('出售明细')
    expect(lineOf(sb, 1)).toEqual([
      '库存编号',
      '游戏',
      '销售渠道',
      '订单号',
      '入库时间',
      '转为售中时间',
      '成交时间',
      '回收价',
      '出售价',
      '平台佣金',
      '代售费',
      '包赔',
      '包赔费用',
      '卖方费用合计',
      '利润',
    ])
    expect(sb.sheets[0].rows.length).toBe(7)
    const logs = sql(
      svc,
      `SELECT action FROM operation_logs WHERE tenant_id = ${sqlText(tenantId)} AND action LIKE '导出%' ORDER BY created_at`,
    )
    expect(logs).toContain(`导出经营报表 ${range.from} 至 ${range.to}（按周）`)
    expect(logs).toContain(`导出出售明细 ${range.from} 至 ${range.to}，6 条`)
  })
})

describe('cache and spans', () => {
  it('answers the same computation until a write changes a figure', async () => {
    const now = { from: ymd(today - 1), to: ymd(today) }
    const first = await ok(report(dealer, now))
    const again = await ok(report(dealer, now))
    expect(again.updatedAt).toBe(first.updatedAt)
    const id = acc.a5
    const before = first.total.stockCost
    const version = (await ok(dealer.get(`/game-accounts/${id}`))).account.version
    await ok(dealer.patchEncrypted(`/game-accounts/${id}`, { costPrice: '85.00', version }, { 'Idempotency-Key': randomUUID() }))
    const after = await ok(report(dealer, now))
    expect(after.updatedAt).not.toBe(first.updatedAt)
    expect(Number(after.total.stockCost) - Number(before)).toBe(5)
    // the stock at the end of today is the inventory's stock
    expect(after.total.stockCount).toBe(2)
  })

  it('rebuilds every span to the same rows', async () => {
    const spans = () =>
      sql(
        svc,
        `SELECT account_id || kind || started_at || COALESCE(ended_at, '-') FROM stat_spans WHERE tenant_id = ${sqlText(tenantId)} ORDER BY 1`,
      )
    const before = spans()
    expect(before.split('\n').length).toBeGreaterThan(10)
    rebuild()
    expect(spans()).toBe(before)
  })
})

describe('daily holdings', () => {
  it("writes yesterday's closing holdings once per tenant, game and recovery employee", async () => {
    await svc.runJobs()
    await svc.runJobs()
    const rows = sql(
      svc,
      `SELECT game_id || ':' || recovery_employee_id || ':' || stock_count || ':' || cost_known_count FROM stat_daily_holdings
       WHERE tenant_id = ${sqlText(tenantId)} AND day = ${sqlText(ymd(today - 1))} ORDER BY 1`,
    )
    // a5 (restored) and a7 (on sale again) are all that is in stock
    expect(rows).toBe(`${games.g1}::2:2`)
  })
})

describe.skipIf(!testDatabase)('two instances on one database', () => {
  it('never serves a figure older than a write committed on the other', async () => {
    const data = mkdtempSync(join(tmpdir(), 'orv-svc-'))
    cpSync(svc.dataDir, data, { recursive: true })
    const b = await startService({
      dataDir: data,
      database: svc.database,
      adminUsername: svc.adminUsername,
      adminPassword: svc.adminPassword,
    })
    try {
      const other = await signIn(b, boss.username, boss.password)
      const now = { from: ymd(today - 1), to: ymd(today) }
      const warm = await ok(report(other, now))
      const version = (await ok(dealer.get(`/game-accounts/${acc.a7}`))).account.version
      await ok(dealer.patchEncrypted(`/game-accounts/${acc.a7}`, { costPrice: '130.00', version }, { 'Idempotency-Key': randomUUID() }))
      const fresh = await ok(report(other, now))
      expect(Number(fresh.total.stockCost) - Number(warm.total.stockCost)).toBe(10)
    } finally {
      await b.cleanup()
      rmSync(data, { recursive: true, force: true })
    }
  })
})

describe('imported accounts', () => {
  it('are in stock from their acquisition time', async () => {
    const makeBin = join(repoRoot, 'build', 'bin', 'orv-sheet-make')
    const file = join(work, `${randomUUID()}.xlsx`)
    const g = gameRows.g1
    const login = `imp${randomBytes(4).toString('hex')}`
    const acquired = at(day(3), '15:30:00.000')
    const sheets = [
      {
        name: `${g.name}-填写`,
        rows: [
          [`游戏：${g.name}　游戏编码：${g.code}（请勿修改本行，从第 3 行开始填写）`],
          ['游戏账号', '回收价', '收号时间'],
          [login, '66', `${ymd(day(3)).replace(/-/g, '/')} 15:30`],
        ],
      },
    ]
    execFileSync(makeBin, [file], { input: JSON.stringify({ sheets }) })
    const data = readFileSync(file).toString('base64')
    const res = await ok(dealer.post('/account-sync/imports', { data, fileName: 'f.xlsx', source: 'template', resolutions: {} }))
    expect(res.counts ?? res).toMatchObject({ 新建: 1 })
    const spans = sql(
      svc,
      `SELECT p.kind || ' ' || p.started_at || ' ' || COALESCE(p.ended_at, '-') FROM stat_spans p JOIN game_accounts a ON a.id = p.account_id
       WHERE a.login_account = ${sqlText(login)}`,
    )
    expect(spans).toBe(`stock ${acquired} -`)
    const r = await ok(report(dealer, { from: ymd(day(3)), to: ymd(day(3)) }))
    expect([r.total.recoveryCount, r.total.stockCount]).toEqual([2, 5])
  })
})
