// The sales-order list over HTTP: every filter as one table of cases, totals
// over all matching orders, waiting and turnover days, and the reminder days
// of the tenant's account settings.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sqlText } from './harness'
import { account, act, detail, employee, listing, ok, selectionCode, soldAccount, sql, startWorld, type World } from './trading-fixture'

let w: World
const o: Record<string, { id: string; number: string; saleId: string }> = {}

const day = 24 * 3600_000
// Start of the Shanghai business day of an instant, as an ISO instant.
const dayStart = (t: number) => new Date(Math.floor((t + 8 * 3600_000) / day) * day - 8 * 3600_000).toISOString()

beforeAll(async () => {
  w = await startWorld()
  const open = async (code: string) => {
    const a = account(w, { status: '已上架' })
    await ok(act(w.dealer, a.id, 'sell', { listingId: listing(w, a.id, w.stores.a) }))
    return { ...a, saleId: (await detail(w, a.id)).account.sale.id, code }
  }
  o.stale = await open('stale')
  sql(
    w.svc,
    `UPDATE account_sales SET sold_at = ${sqlText(new Date(Date.now() - 10 * day).toISOString())} WHERE id = ${sqlText(o.stale.saleId)}`,
  )
  o.fresh = await open('fresh')
  o.today = await soldAccount(
    w,
    { orderNo: 'ORD-Today-77', platformFee: '50' },
    { acquiredAt: new Date(Date.now() - 3 * day).toISOString() },
  )
  o.yesterday = await soldAccount(w, { orderNo: 'ORD-Y' })
  await ok(w.dealer.post('/sales-orders/settle', { ids: [o.yesterday.saleId] }))
  const y = new Date(Date.parse(dayStart(Date.now())) - 3600_000).toISOString()
  sql(w.svc, `UPDATE account_sales SET completed_at = ${sqlText(y)} WHERE id = ${sqlText(o.yesterday.saleId)}`)
  o.cancelled = await open('cancelled')
  await ok(act(w.dealer, o.cancelled.id, 'sale-cancel', { reasonId: 'c-regret' }))
  const sel = account(w, { status: '已上架' })
  await ok(act(w.dealer, sel.id, 'sell', { selectionCode: selectionCode(w, sel.id, 'SEL1'), via: 'selection' }))
  await ok(act(w.dealer, sel.id, 'sale-complete', { salePrice: '120', orderNo: 'SEL-ORDER' }))
  o.selection = { ...sel, saleId: (await detail(w, sel.id)).account.sale.id }
})

afterAll(async () => {
  await w?.svc.cleanup()
})

const list = (q: string) => ok(w.dealer.get(`/sales-orders?${q}`))
const ids = async (q: string) => (await list(q)).items.map((x: any) => x.id).sort()
const saleIds = (...keys: string[]) => keys.map((k) => o[k].saleId).sort()

describe('GET /sales-orders', () => {
  it('narrows by each filter', async () => {
    const from = dayStart(Date.now())
    const to = new Date(Date.parse(from) + day).toISOString()
    const cases: Array<[string, string[]]> = [
      ['', ['stale', 'fresh', 'today', 'yesterday', 'cancelled', 'selection']],
      ['statuses=处理中,已完成', ['stale', 'fresh', 'today', 'yesterday', 'selection']],
      ['statuses=已完成,处理中', ['stale', 'fresh', 'today', 'yesterday', 'selection']],
      ['statuses=已取消,nonsense', ['cancelled']],
      ['settleStatus=待结算', ['stale', 'fresh', 'today', 'cancelled', 'selection']],
      ['settleStatus=已结算', ['yesterday']],
      ['channelId=selection', ['selection']],
      ['channelId=pangxie', ['stale', 'fresh', 'today', 'yesterday', 'cancelled']],
      [`completedFrom=${encodeURIComponent(from)}&completedTo=${encodeURIComponent(to)}`, ['today', 'selection']],
      ['overdue=1', ['stale']],
      ['keyword=ord-today', ['today']],
      [`keyword=${o.fresh.number.toLowerCase()}`, ['fresh']],
    ]
    for (const [q, expected] of cases) expect(await ids(q), q).toEqual(saleIds(...expected))
  })

  it('totals every matching order, not only the page', async () => {
    const page = await list('statuses=处理中,已完成,已退款,已取消&pageSize=1')
    expect(page.items).toHaveLength(1)
    expect(page.total).toBe(6)
    // today 300 − 50, yesterday 300, selection 120; paid: yesterday in full
    expect(page.totalPayable).toBe('670.00')
    expect(page.totalPaid).toBe('300.00')
    expect(page.waitReminderDays).toBe(7)
  })

  it('gives waiting days to open orders and turnover days to finished ones, never both', async () => {
    const rows = (await list('pageSize=100')).items
    const by = (k: string) => rows.find((r: any) => r.id === o[k].saleId)
    expect(by('stale')).toMatchObject({ waitingDays: 10, overdue: true, channelName: '螃蟹·螃蟹一店' })
    expect(by('fresh')).toMatchObject({ waitingDays: 0, overdue: false })
    expect(by('today')).toMatchObject({ turnoverDays: 3, payableAmount: '250.00', account: { number: o.today.number, status: '已售出' } })
    expect(by('selection')).toMatchObject({ channelId: 'selection', channelName: '选号页' })
    for (const r of rows) expect('waitingDays' in r && 'turnoverDays' in r).toBe(false)
    expect('waitingDays' in by('cancelled') || 'turnoverDays' in by('cancelled')).toBe(false)
  })

  it('follows the tenant reminder days and refuses bad ones', async () => {
    await ok(w.dealer.put('/company/account-settings', { saleWaitReminderDays: 12 }))
    expect(await ids('overdue=1')).toEqual([])
    expect((await list('')).waitReminderDays).toBe(12)
    await ok(w.dealer.put('/company/account-settings', { saleWaitReminderDays: 9 }))
    expect(await ids('overdue=1')).toEqual(saleIds('stale'))
    for (const [v, message] of [
      [0, '最少 1 天'],
      [366, '最多 365 天'],
      [2.5, '须为整数'],
    ] as Array<[number, string]>) {
      const res = await w.dealer.put('/company/account-settings', { saleWaitReminderDays: v })
      expect(res.status).toBe(400)
      expect(res.body.message).toBe(message)
    }
    const viewer = await employee(w, ['account.sales-view'])
    expect((await ok(viewer.get('/company/account-settings'))).saleWaitReminderDays).toBe(9)
    expect((await viewer.get('/sales-orders?pageSize=101')).status).toBe(400)
  })
})

describe('GET /game-accounts/distribute', () => {
  it("lists the tenant's enabled stores for listing, never another tenant's, with the lead minutes", async () => {
    const res = await ok(w.dealer.get('/game-accounts/distribute'))
    expect(res.scheduleMinLeadMinutes).toBe(120)
    expect(res.items.map((s: any) => s.id).sort()).toEqual([w.stores.a, w.stores.b, w.stores.c].sort())
    expect(JSON.stringify(res)).not.toMatch(/password/i)
    sql(w.svc, `UPDATE channel_accounts SET enabled = 0 WHERE id = ${sqlText(w.stores.c)}`)
    const after = await ok(w.dealer.get('/game-accounts/distribute'))
    expect(after.items.map((s: any) => s.id).sort()).toEqual([w.stores.a, w.stores.b].sort())
    const seller = await employee(w, ['account.view', 'account.sell'])
    expect((await seller.get('/game-accounts/distribute')).status).toBe(200)
    const viewer = await employee(w, ['account.view'])
    expect((await viewer.get('/game-accounts/distribute')).status).toBe(403)
  })
})
