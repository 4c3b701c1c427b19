// Sales and recovery orders over HTTP: the money of a sale, settlement with its
// statuses, failures and retries, after-sale plans and their consequences, and
// receipt pictures.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sqlText } from './harness'
import { JPEG, PNG, WEBP, png } from './pictures'
import { account, act, detail, employee, items, listing, newKey, ok, soldAccount, sql, startWorld, type World } from './trading-fixture'

let w: World

beforeAll(async () => {
  w = await startWorld()
})

afterAll(async () => {
  await w?.svc.cleanup()
})

async function order(c = w.dealer, number: string) {
  const list = await ok(c.get(`/sales-orders?keyword=${encodeURIComponent(number)}&statuses=处理中,已完成,已退款,已取消`))
  expect(list.items).toHaveLength(1)
  return list.items[0]
}

async function afterSale(id: string) {
  await ok(act(w.dealer, id, 'after-sale-open', { reasonId: 'as-lost' }))
  return (await detail(w, id)).account.afterSaleOrder.id as string
}

const handle = (orderId: string, body: Record<string, unknown>, key?: string) =>
  w.dealer.post(
    `/after-sale-orders/${orderId}/handle`,
    { amount: '', finish: true, handleNotes: '', plan: '', ...body },
    key ? { 'Idempotency-Key': key } : undefined,
  )

describe('money of a sale', () => {
  it('computes payable, profit, unsettled and settle status', async () => {
    type Case = [string, Record<string, unknown>, number | null, Array<[string, string]>, Record<string, unknown>]
    const cases: Case[] = [
      ['plain', {}, 10000, [], { payableAmount: '300.00', profit: '200.00', unsettledAmount: '300.00', settleStatus: '待结算' }],
      ['fees', { platformFee: '30', consignmentFee: '20.5' }, 10000, [], { payableAmount: '249.50', profit: '149.50' }],
      [
        'seller insurance',
        { platformFee: '30', insured: true, insurancePayer: '卖家', insuranceFee: '10' },
        10000,
        [],
        { payableAmount: '260.00', profit: '160.00' },
      ],
      [
        'buyer insurance',
        { insured: true, insurancePayer: '买家', insuranceFee: '10' },
        10000,
        [],
        { payableAmount: '300.00', profit: '200.00' },
      ],
      [
        'insurance not bought',
        { insured: false, insurancePayer: '卖家', insuranceFee: '10' },
        10000,
        [],
        { payableAmount: '300.00', insured: false },
      ],
      ['cost unknown', {}, null, [], { payableAmount: '300.00', profit: undefined }],
      [
        'fees above the price',
        { salePrice: '10', platformFee: '30' },
        10000,
        [],
        { payableAmount: '0.00', profit: '-120.00', settleStatus: '已结算' },
      ],
      ['refund', {}, 10000, [['退款退号', '50']], { payableAmount: '250.00', profit: '150.00', refundedAmount: '50.00', status: '已退款' }],
      ['compensation', {}, 10000, [['部分赔偿', '30']], { payableAmount: '300.00', profit: '170.00', compensationAmount: '30.00' }],
    ]
    for (const [name, fields, cost, plans, expected] of cases) {
      const s = await soldAccount(w, fields, { costCents: cost })
      for (const [plan, amount] of plans) await ok(handle(await afterSale(s.id), { plan, amount }))
      const o = await order(w.dealer, s.number)
      for (const [k, v] of Object.entries(expected)) expect(o[k], `${name}: ${k}`).toEqual(v)
      if (!('insured' in expected) && fields.insured === false) expect(o.insuranceFee).toBeUndefined()
    }
  })

  it('keeps the cost out of answers for users without the cost permission', async () => {
    const s = await soldAccount(w)
    const clerk = await employee(w, ['account.view', 'account.sales-view'])
    const o = await order(clerk, s.number)
    expect(o.profit).toBeUndefined()
    expect(o.payableAmount).toBe('300.00')
    const d = await ok(clerk.get(`/game-accounts/${s.id}`))
    expect(d.account.sale.profit).toBeUndefined()
    expect(d.account.recoveryOrder?.payableAmount).toBeUndefined()
    expect(d.listings.find((l: any) => l.sale).sale.profit).toBeUndefined()
  })

  it('recomputes a refunded and fully settled order as over-settled', async () => {
    const s = await soldAccount(w)
    await ok(w.dealer.post('/sales-orders/settle', { ids: [s.saleId] }))
    await ok(handle(await afterSale(s.id), { plan: '退款退号', amount: '100' }))
    const o = await order(w.dealer, s.number)
    expect(o).toMatchObject({ settleStatus: '超额结算', paidAmount: '300.00', payableAmount: '200.00', unsettledAmount: '0.00' })
  })
})

describe('settlement', () => {
  it('gives partial, settled and over-settled for one order with one row each', async () => {
    for (const [amount, status] of [
      ['100', '部分结算'],
      ['300', '已结算'],
      ['350.5', '超额结算'],
    ]) {
      const s = await soldAccount(w)
      const res = await ok(w.dealer.post('/sales-orders/settle', { ids: [s.saleId], amount, notes: '网银' }))
      expect(res).toEqual({ settled: 1, failures: [] })
      const o = await order(w.dealer, s.number)
      expect(o.settleStatus).toBe(status)
      expect(o.settlements).toHaveLength(1)
      expect(o.settlements[0]).toMatchObject({ amount: Number(amount).toFixed(2), notes: '网银', byName: expect.any(String) })
    }
  })

  it('settles several orders in full and reports the refused ones', async () => {
    const good = [await soldAccount(w), await soldAccount(w)]
    const settled = await soldAccount(w)
    await ok(w.dealer.post('/sales-orders/settle', { ids: [settled.saleId] }))
    const unpriced = await soldAccount(w)
    sql(w.svc, `UPDATE account_sales SET price_status = '待确认' WHERE id = ${sqlText(unpriced.saleId)}`)
    const open = account(w, { status: '已上架' })
    await ok(act(w.dealer, open.id, 'sell', { listingId: listing(w, open.id, w.stores.a) }))
    const openSale = (await detail(w, open.id)).account.sale.id
    const foreign = account(w, { tenantId: w.other.tenantId })
    const ids = [good[0].saleId, 'no-such', settled.saleId, unpriced.saleId, openSale, good[1].saleId, foreign.id]
    const res = await ok(w.dealer.post('/sales-orders/settle', { ids }))
    expect(res.settled).toBe(2)
    expect(res.failures).toEqual([
      { id: 'no-such', number: '', reason: '单据不存在' },
      { id: settled.saleId, number: settled.number, reason: '已结清' },
      { id: unpriced.saleId, number: unpriced.number, reason: '出售价待确认' },
      { id: openSale, number: open.number, reason: '销售单未成交' },
      { id: foreign.id, number: '', reason: '单据不存在' },
    ])
    for (const g of good) expect((await order(w.dealer, g.number)).settleStatus).toBe('已结算')
  })

  it('validates the request', async () => {
    const s = await soldAccount(w)
    for (const [body, message] of [
      [{ ids: [] }, '请选择要结算的单据'],
      [{ ids: Array.from({ length: 501 }, (_, i) => `x${i}`) }, '一次最多结算 500 张'],
      [{ ids: [s.saleId, 'x'], amount: '1' }, '多张单据不能指定结算金额'],
      [{ ids: [s.saleId], amount: '0' }, '结算金额须为大于 0 的金额，最多两位小数'],
      [{ ids: [s.saleId], amount: '1.001' }, '结算金额须为大于 0 的金额，最多两位小数'],
      [{ ids: [s.saleId], amount: '-5' }, '结算金额须为大于 0 的金额，最多两位小数'],
      [{ ids: [s.saleId], notes: 'x'.repeat(501) }, '结算备注最多 500 个字'],
    ] as Array<[unknown, string]>) {
      const res = await w.dealer.post('/sales-orders/settle', body)
      expect(res.status, message).toBe(400)
      expect(res.body.message).toBe(message)
    }
    expect(sql(w.svc, `SELECT COUNT(*) FROM settlements WHERE order_id = ${sqlText(s.saleId)}`)).toBe('0')
  })

  it('settles recovery orders from the cost and follows later cost changes', async () => {
    const known = account(w, { costCents: 10000 })
    const unknown = account(w, { costCents: null })
    const res = await ok(w.dealer.post('/recovery-orders/settle', { ids: [known.id], amount: '40' }))
    expect(res).toEqual({ settled: 1, failures: [] })
    let a = (await detail(w, known.id)).account
    expect(a.recoverySettleStatus).toBe('部分结算')
    expect(a.recoveryOrder).toMatchObject({ payableAmount: '100.00', paidAmount: '40.00', unsettledAmount: '60.00' })
    expect(a.recoveryOrder.settlements).toHaveLength(1)
    // The cost corrected below what was paid: the order is over-settled.
    await ok(w.dealer.patchEncrypted(`/game-accounts/${known.id}`, { costPrice: '30' }))
    a = (await detail(w, known.id)).account
    expect(a.recoverySettleStatus).toBe('超额结算')
    const again = await ok(w.dealer.post('/recovery-orders/settle', { ids: [unknown.id, known.id] }))
    expect(again.failures).toEqual([
      { id: unknown.id, number: unknown.number, reason: '缺回收价' },
      { id: known.id, number: known.number, reason: '已结清' },
    ])
    // The cost set later makes it payable.
    await ok(w.dealer.patchEncrypted(`/game-accounts/${unknown.id}`, { costPrice: '55' }))
    await ok(w.dealer.post('/recovery-orders/settle', { ids: [unknown.id] }))
    expect((await detail(w, unknown.id)).account.recoveryOrder).toMatchObject({ paidAmount: '55.00', settleStatus: '已结算' })
  })

  it('replays a retried settlement and records it once', async () => {
    const s = await soldAccount(w)
    const key = newKey()
    const first = await ok(w.dealer.post('/sales-orders/settle', { ids: [s.saleId], amount: '10' }, { 'Idempotency-Key': key }))
    const again = await w.dealer.post('/sales-orders/settle', { ids: [s.saleId], amount: '10' }, { 'Idempotency-Key': key })
    expect(again.status).toBe(200)
    expect(again.body).toEqual(first)
    expect(again.headers.get('Idempotent-Replayed')).toBe('true')
    expect(sql(w.svc, `SELECT COUNT(*) FROM settlements WHERE order_id = ${sqlText(s.saleId)}`)).toBe('1')
    const other = await w.dealer.post('/sales-orders/settle', { ids: [s.saleId], amount: '11' }, { 'Idempotency-Key': key })
    expect(other.status).toBe(422)
  })

  it('settles concurrent payments of one order without losing any', async () => {
    const s = await soldAccount(w)
    const answers = await Promise.all(
      Array.from({ length: 8 }, () => w.dealer.post('/sales-orders/settle', { ids: [s.saleId], amount: '10' })),
    )
    const accepted = answers.filter((r) => r.status === 200 && r.body.settled === 1).length
    const rows = sql(w.svc, `SELECT COUNT(*) || '|' || SUM(amount_cents) FROM settlements WHERE order_id = ${sqlText(s.saleId)}`)
    expect(rows).toBe(`${accepted}|${accepted * 1000}`)
    expect(sql(w.svc, `SELECT paid_cents FROM account_sales WHERE id = ${sqlText(s.saleId)}`)).toBe(String(accepted * 1000))
  })
})

describe('after-sale orders', () => {
  it('applies each plan with its account states, sale figures and tasks', async () => {
    type Case = [string, string, () => Promise<string>, Record<string, unknown>, Record<string, unknown>, string[]]
    const listedWithListing = async () => {
      const a = account(w, { status: '已上架', costCents: 10000, recoveryStatus: '已完成' })
      listing(w, a.id, w.stores.a)
      return a.id
    }
    const sold = async () => (await soldAccount(w)).id
    const cases: Case[] = [
      ['回收售后', '解封', listedWithListing, {}, { status: '已上架', accountStatus: '正常' }, []],
      [
        '回收售后',
        '暂时无解',
        listedWithListing,
        { handleNotes: '无法找回' },
        { status: '已上架', accountStatus: '问题号', problemReason: '无法找回' },
        ['问题号下架'],
      ],
      [
        '回收售后',
        '退赔',
        listedWithListing,
        {},
        { accountStatus: '作废号', voidReason: '售后退赔', voidSource: 'after-sale' },
        ['作废下架'],
      ],
      [
        '回收售后',
        '还号',
        async () => account(w, { costCents: 100 }).id,
        {},
        { status: '待上架', accountStatus: '作废号', voidReason: '还号', recoveryStatus: '已退还' },
        [],
      ],
      ['销售售后', '已解决', sold, {}, { status: '已售出', accountStatus: '正常' }, []],
      [
        '销售售后',
        '部分赔偿',
        sold,
        { amount: '30' },
        { status: '已售出', sale: { compensationAmount: '30.00', profit: '170.00', payableAmount: '300.00' } },
        [],
      ],
      [
        '销售售后',
        '退款退号',
        sold,
        { amount: '300', handleNotes: '全额退' },
        {
          status: '已售出',
          sale: {
            status: '已退款',
            refundedAmount: '300.00',
            payableAmount: '0.00',
            refunds: [{ amount: '300.00', reason: '全额退', returned: true, refundedAt: expect.any(String) }],
          },
        },
        [],
      ],
    ]
    for (const [type, plan, build, body, expected, delists] of cases) {
      const id = await build()
      const orderId = await afterSale(id)
      const res = await handle(orderId, { plan, ...body })
      expect(res.status, `${plan}: ${res.text}`).toBe(200)
      expect(res.body).toMatchObject({ type, status: '已处理', plan })
      const a = (await detail(w, id)).account
      expect(a, plan).toMatchObject(expected)
      expect(a.afterSaleOrder).toBeUndefined()
      expect(
        items(w, id).map((i) => i.split('|')[2]),
        plan,
      ).toEqual(delists)
    }
  })

  it('marks an order in progress, then cancels it back to the previous status', async () => {
    const a = account(w, { status: '待上架' })
    const orderId = await afterSale(a.id)
    const progress = await ok(handle(orderId, { finish: false, plan: '解封', handleNotes: '联系客服中' }))
    expect(progress).toMatchObject({ status: '处理中', plan: '', handleNotes: '联系客服中' })
    expect((await detail(w, a.id)).account.status).toBe('售后中')
    const missing = await w.dealer.post(`/after-sale-orders/${orderId}/cancel`, { reason: '' })
    expect(missing.body.message).toBe('请填写取消原因')
    const cancelled = await ok(w.dealer.post(`/after-sale-orders/${orderId}/cancel`, { reason: '误报' }))
    expect(cancelled).toMatchObject({ status: '已取消', cancelReason: '误报' })
    const acc = (await detail(w, a.id)).account
    expect(acc).toMatchObject({ status: '待上架', accountStatus: '正常' })
    const again = await w.dealer.post(`/after-sale-orders/${orderId}/handle`, { amount: '', finish: true, handleNotes: '', plan: '解封' })
    expect(again.status).toBe(409)
    expect(again.body.message).toBe('售后单已取消，不能再处理')
  })

  it('refuses bad plans and amounts without changing anything', async () => {
    const s = await soldAccount(w)
    const orderId = await afterSale(s.id)
    for (const [body, message] of [
      [{ plan: '' }, '请选择处理方案'],
      [{ plan: '退赔' }, '处理方案不适用于销售售后'],
      [{ plan: '部分赔偿' }, '请填写金额'],
      [{ plan: '退款退号', amount: '0' }, '金额须为大于 0 的金额，最多两位小数'],
      [{ plan: '退款退号', amount: '1.234' }, '金额须为大于 0 的金额，最多两位小数'],
      [{ plan: '退款退号', amount: '300.01' }, '退款金额不能超过出售价'],
    ] as Array<[Record<string, unknown>, string]>) {
      const res = await handle(orderId, body)
      expect(res.status, message).toBe(400)
      expect(res.body.message).toBe(message)
    }
    expect((await detail(w, s.id)).account).toMatchObject({ status: '售后中', afterSaleOrder: { status: '未处理' } })
  })

  it('lists orders by keyword, type and states and saves notes', async () => {
    const s = await soldAccount(w)
    const sOrder = await afterSale(s.id)
    const r = account(w)
    const rOrder = await afterSale(r.id)
    await ok(handle(rOrder, { finish: false }))
    const get = async (q: string) => (await ok(w.dealer.get(`/after-sale-orders?${q}`))).items.map((o: any) => o.id)
    expect(await get(`keyword=${s.number.toLowerCase()}`)).toEqual([sOrder])
    expect(await get(`keyword=${r.number}&type=销售售后`)).toEqual([])
    expect(await get(`keyword=${r.number}&statuses=处理中,未处理`)).toEqual([rOrder])
    expect(await get(`keyword=${r.number}&statuses=未处理`)).toEqual([])
    const noted = await w.dealer.post(`/after-sale-orders/${sOrder}/notes`, { notes: '买家称号被找回' })
    expect(noted.status).toBe(204)
    expect(await get(`keyword=${encodeURIComponent('号被找回')}`)).toEqual([sOrder])
    const long = await w.dealer.post(`/after-sale-orders/${sOrder}/notes`, { notes: 'x'.repeat(1001) })
    expect(long.body.message).toBe('售后说明最多 1000 个字')
    const all = await ok(w.dealer.get(`/after-sale-orders?keyword=${s.number}`))
    expect(all.items[0]).toMatchObject({ number: s.number, plans: ['解除', '解封', '解冻', '解限', '已解决', '部分赔偿', '退款退号'] })
  })
})

describe('receipt pictures', () => {
  it('stores PNG, JPEG and WebP as their bytes show and keeps older pictures', async () => {
    const s = await soldAccount(w, { receipt: { data: PNG.toString('base64'), mimeType: 'image/jpeg' } })
    let sale = (await detail(w, s.id)).account.sale
    const first = sale.receiptScreenshotId
    const shot = await ok(w.dealer.get(`/game-accounts/${s.id}/screenshots/${first}`))
    expect(shot).toEqual({ data: PNG.toString('base64'), mimeType: 'image/png' })
    for (const [bytes, type] of [
      [JPEG, 'image/jpeg'],
      [WEBP, 'image/webp'],
    ] as Array<[Buffer, string]>) {
      await ok(act(w.dealer, s.id, 'sale-update', { receipt: { data: bytes.toString('base64'), mimeType: 'image/png' } }))
      sale = (await detail(w, s.id)).account.sale
      expect((await ok(w.dealer.get(`/game-accounts/${s.id}/screenshots/${sale.receiptScreenshotId}`))).mimeType).toBe(type)
    }
    const shots = (await detail(w, s.id)).screenshots.filter((x: any) => x.purpose === 'sale_receipt')
    expect(shots).toHaveLength(3)
    expect((await w.dealer.delete(`/game-accounts/${s.id}/screenshots/${first}`)).status).toBe(409)
  })

  it('refuses other bytes and pictures above 5 MiB', async () => {
    const s = await soldAccount(w)
    const big = Buffer.concat([png(16, 16), Buffer.alloc(5 * 1024 * 1024)])
    for (const [data, status] of [
      [Buffer.from('GIF89a not a picture').toString('base64'), 400],
      [big.toString('base64'), 413],
    ] as Array<[string, number]>) {
      const res = await act(w.dealer, s.id, 'sale-update', { receipt: { data, mimeType: 'image/png' } })
      expect(res.status).toBe(status)
      expect(res.body.message).toBe('请选择不超过 5 MiB 的 PNG、JPEG 或 WebP 图片')
    }
  })
})
