// Account lifecycle actions over HTTP: the state machine as one table (refusals
// change nothing; allowed actions have their effects), the sale's delists and
// relists, revocation, voids and restores, permissions, retries and versions.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { Client, sqlText, startService, testDatabase } from './harness'
import {
  account,
  act,
  detail,
  employee,
  footprint,
  items,
  listing,
  newKey,
  ok,
  selectionCode,
  soldAccount,
  sql,
  startWorld,
  type World,
} from './trading-fixture'

let w: World

beforeAll(async () => {
  w = await startWorld()
})

afterAll(async () => {
  await w?.svc.cleanup()
})

const listed = () => {
  const a = account(w, { status: '已上架' })
  listing(w, a.id, w.stores.a)
  return a.id
}
const selling = async () => {
  const a = account(w, { status: '已上架' })
  const l = listing(w, a.id, w.stores.a)
  await ok(act(w.dealer, a.id, 'sell', { listingId: l }))
  return a.id
}
const sold = async () => (await soldAccount(w)).id
const withAfterSale = async () => {
  const id = listed()
  await ok(act(w.dealer, id, 'after-sale-open', { reasonId: 'as-lost' }))
  return id
}
const settledSale = async () => {
  const s = await soldAccount(w)
  await ok(w.dealer.post('/sales-orders/settle', { ids: [s.saleId], amount: '10.00' }))
  return s.id
}
const refundedSale = async () => {
  const s = await soldAccount(w)
  await ok(act(w.dealer, s.id, 'after-sale-open', { reasonId: 'as-lost' }))
  const order = (await detail(w, s.id)).account.afterSaleOrder
  await ok(w.dealer.post(`/after-sale-orders/${order.id}/handle`, { finish: true, plan: '退款退号', amount: '50.00', handleNotes: '' }))
  return s.id
}

type Build = () => string | Promise<string>
const refusals: Array<[string, Build, string, unknown, number, string]> = [
  [
    'sell a void account',
    () => account(w, { status: '已上架', accountStatus: '作废号' }).id,
    'sell',
    { listingId: 'x' },
    409,
    '作废号不能转为售中',
  ],
  [
    'sell a problem account',
    () => account(w, { status: '已上架', accountStatus: '问题号' }).id,
    'sell',
    { listingId: 'x' },
    409,
    '问题号不能转为售中，请先恢复正常',
  ],
  ['sell an unlisted account', () => account(w).id, 'sell', { listingId: 'x' }, 409, '账号当前为「待上架」，只有已上架的账号可以转为售中'],
  ['sell with nothing chosen', listed, 'sell', {}, 400, '请选择销售店铺'],
  ['sell with both', listed, 'sell', { listingId: 'x', selectionCode: 'AB1' }, 400, '销售店铺和选号页编码只能选一个'],
  ['sell through a foreign listing', listed, 'sell', { listingId: 'nope' }, 404, '店铺记录不存在'],
  ['sell with a blank code', listed, 'sell', { selectionCode: ' ', via: 'selection' }, 400, '请填写选号页编码'],
  ['sell with a long code', listed, 'sell', { selectionCode: 'ABCDEFGHIJK', via: 'selection' }, 400, '选号页编码最多 10 位字母或数字'],
  [
    'sell with an unknown code',
    listed,
    'sell',
    { selectionCode: 'NOPE1', via: 'selection' },
    400,
    '选号页编码不存在，请核对买家复制的编码',
  ],
  [
    "sell with another account's code",
    () => {
      const a = listed()
      selectionCode(w, account(w).id, 'OTHER1')
      return a
    },
    'sell',
    { selectionCode: 'OTHER1', via: 'selection' },
    400,
    '该选号页编码不是这个账号的，请核对买家复制的编码',
  ],
  ['complete without a sale', listed, 'sale-complete', { salePrice: '1', orderNo: 'n' }, 409, '账号不在出售中，不能确认已售出'],
  ['complete without price', selling, 'sale-complete', { orderNo: 'n' }, 400, '请填写出售价'],
  ['complete without order number', selling, 'sale-complete', { salePrice: '1' }, 400, '请填写订单号'],
  ['complete with a negative price', selling, 'sale-complete', { salePrice: '-1', orderNo: 'n' }, 400, '出售价须为金额，最多两位小数'],
  ['complete with three decimals', selling, 'sale-complete', { salePrice: '1.005', orderNo: 'n' }, 400, '出售价须为金额，最多两位小数'],
  [
    'complete with a fee not a number',
    selling,
    'sale-complete',
    { salePrice: '1', orderNo: 'n', platformFee: 'abc' },
    400,
    '平台佣金须为金额，最多两位小数',
  ],
  [
    'complete with a bad payer',
    selling,
    'sale-complete',
    { salePrice: '1', orderNo: 'n', insurancePayer: '平台' },
    400,
    '包赔承担方须为买家或卖家',
  ],
  [
    'complete with a long order number',
    selling,
    'sale-complete',
    { salePrice: '1', orderNo: 'x'.repeat(101) },
    400,
    '订单号最多 100 个字符',
  ],
  ['update without a sale', listed, 'sale-update', { orderNotes: 'x' }, 409, '未找到当前销售记录，请刷新后重试'],
  ['update the price of an open sale', selling, 'sale-update', { salePrice: '5' }, 400, '订单号和出售价在确认已售出时填写'],
  ['update a refunded sale', refundedSale, 'sale-update', { orderNotes: 'x' }, 409, '销售单已退款，不能修改'],
  ['blank the price of a completed sale', sold, 'sale-update', { salePrice: '' }, 400, '请填写出售价'],
  ['cancel without a sale', listed, 'sale-cancel', { reasonId: 'c-regret' }, 409, '账号不在出售中，不能取消出售'],
  ['cancel without reason', selling, 'sale-cancel', {}, 400, '请选择取消原因'],
  ['cancel with a disabled reason', selling, 'sale-cancel', { reasonId: 'c-off' }, 400, '取消原因不存在或已停用'],
  ['cancel "其他" without notes', selling, 'sale-cancel', { reasonId: 'c-other' }, 400, '原因选「其他」时请填写备注'],
  ['revoke an open sale', selling, 'sale-revoke', { target: 'selling', reason: 'r' }, 409, '只有已售出的账号可以撤销成交'],
  ['revoke a settled sale', settledSale, 'sale-revoke', { target: 'selling', reason: 'r' }, 409, '销售单已有结算记录，不能撤销成交'],
  ['revoke a refunded sale', refundedSale, 'sale-revoke', { target: 'selling', reason: 'r' }, 409, '销售单已退款，不能撤销成交'],
  ['revoke to nowhere', sold, 'sale-revoke', { target: 'away', reason: 'r' }, 400, '请选择撤销后去向'],
  ['revoke without reason', sold, 'sale-revoke', { target: 'selling', reason: '' }, 400, '请填写撤销原因'],
  ['revoke to relist without store', sold, 'sale-revoke', { target: 'relist', reason: 'r', storeIds: [] }, 400, '请选择重新上架的店铺'],
  ['complete a recovery not running', () => account(w).id, 'recovery-complete', {}, 409, '回收单不在回收中，不能完成回收'],
  ['return a recovery not running', () => account(w).id, 'recovery-return', {}, 409, '回收单不在回收中，不能退还号主'],
  [
    'return with an open after-sale',
    async () => {
      const id = await withAfterSale()
      sql(w.svc, `UPDATE game_accounts SET recovery_status = '回收中' WHERE id = ${sqlText(id)}`)
      return id
    },
    'recovery-return',
    {},
    409,
    '账号有未处理的售后单，请先处理或取消',
  ],
  ['after-sale twice', withAfterSale, 'after-sale-open', { reasonId: 'as-lost' }, 409, '账号已有未处理的售后单'],
  [
    'after-sale of a void account',
    () => account(w, { accountStatus: '作废号' }).id,
    'after-sale-open',
    { reasonId: 'as-lost' },
    409,
    '作废号不能转售后',
  ],
  ['after-sale of a refunded sale', refundedSale, 'after-sale-open', { reasonId: 'as-lost' }, 409, '销售单已退款，不能再转售后'],
  ['after-sale without reason', listed, 'after-sale-open', {}, 400, '请选择售后原因'],
  ['after-sale with an unknown reason', listed, 'after-sale-open', { reasonId: 'c-regret' }, 400, '售后原因不存在或已停用'],
  ['void twice', () => account(w, { accountStatus: '作废号' }).id, 'void', { reason: 'r' }, 409, '账号已是作废号'],
  ['void with an open after-sale', withAfterSale, 'void', { reason: 'r' }, 409, '账号有未处理的售后单，请先处理或取消'],
  ['void without reason', listed, 'void', { reason: ' ' }, 400, '请填写作废理由'],
  ['void with a long reason', listed, 'void', { reason: 'x'.repeat(501) }, 400, '作废理由最多 500 个字'],
  ['restore a void that is not', listed, 'void-restore', { reason: 'r' }, 409, '账号不是作废号'],
  [
    'restore a merged account',
    () => account(w, { accountStatus: '作废号', mergedInto: 'X' }).id,
    'void-restore',
    { reason: 'r' },
    409,
    '已合并到其他账号的号不能恢复',
  ],
  [
    'restore an after-sale void',
    () => account(w, { accountStatus: '作废号', voidSource: 'after-sale' }).id,
    'void-restore',
    { reason: 'r' },
    409,
    '只能恢复手动作废的号，售后联动、退还号主的作废不能恢复',
  ],
  [
    'restore a returned void',
    () => account(w, { accountStatus: '作废号', voidSource: 'recovery-return' }).id,
    'void-restore',
    { reason: 'r' },
    409,
    '只能恢复手动作废的号，售后联动、退还号主的作废不能恢复',
  ],
  [
    'restore a sold void',
    () => account(w, { status: '已售出', accountStatus: '作废号' }).id,
    'void-restore',
    { reason: 'r' },
    409,
    '已售出的账号不能作废恢复',
  ],
  ['restore without reason', () => account(w, { accountStatus: '作废号' }).id, 'void-restore', {}, 400, '请填写恢复原因'],
  ['mark a problem twice', () => account(w, { accountStatus: '问题号' }).id, 'mark-problem', { reason: 'r' }, 409, '账号已是问题号'],
  ['mark a void account', () => account(w, { accountStatus: '作废号' }).id, 'mark-problem', { reason: 'r' }, 409, '作废号不能标记问题号'],
  ['mark without reason', listed, 'mark-problem', {}, 400, '请填写问题号理由'],
  ['restore a normal account', listed, 'restore', { reason: 'r' }, 409, '账号不是问题号'],
  ['restore without reason', () => account(w, { accountStatus: '问题号' }).id, 'restore', {}, 400, '请填写操作原因'],
  ['an unknown field', listed, 'void', { reason: 'r', extra: 1 }, 400, '请求包含未知字段：extra'],
  ['an unknown action', listed, 'fly', {}, 404, '不支持的账号操作'],
  ['a stale version', listed, 'void', { reason: 'r', version: 999 }, 409, '账号已被他人修改，请刷新后重试'],
]

describe('the state machine', () => {
  it.each(refusals)('refuses: %s', async (_name, build, action, body, status, message) => {
    const id = await build()
    const before = footprint(w, id)
    const res = await act(w.dealer, id, action, body)
    expect(res.status, res.text).toBe(status)
    expect(res.body.message).toBe(message)
    if (status === 409 && message !== '账号已被他人修改，请刷新后重试') expect(res.body.code).toBe('STATE_CONFLICT')
    expect(footprint(w, id)).toEqual(before)
  })

  it('applies the plain transitions with their history', async () => {
    const cases: Array<[Build, string, unknown, string, Record<string, unknown>]> = [
      [() => account(w, { recoveryStatus: '回收中' }).id, 'recovery-complete', {}, '待上架/正常/已完成', { recoveryStatus: '已完成' }],
      [listed, 'mark-problem', { reason: '密码被改' }, '已上架/问题号/', { problemReason: '密码被改' }],
      [() => account(w, { accountStatus: '问题号' }).id, 'restore', { reason: '已找回' }, '待上架/正常/', {}],
      [listed, 'void', { reason: '封号' }, '已上架/作废号/', { voidReason: '封号' }],
      [() => account(w, { accountStatus: '作废号' }).id, 'void-restore', { reason: '误操作' }, '待上架/正常/', {}],
      [
        () => account(w, { recoveryStatus: '回收中', status: '已上架' }).id,
        'recovery-return',
        { reason: '号主要回' },
        '待上架/作废号/已退还',
        { voidReason: '还号', voidSource: 'recovery-return' },
      ],
      [listed, 'after-sale-open', { reasonId: 'as-lost', notes: '被找回' }, '售后中/正常/', {}],
    ]
    for (const [build, action, body, states, fields] of cases) {
      const id = await build()
      const before = footprint(w, id)
      const res = await act(w.dealer, id, action, body)
      expect(res.status, `${action}: ${res.text}`).toBe(200)
      expect(footprint(w, id).status, action).toBe(states)
      expect(Number(footprint(w, id).version)).toBe(Number(before.version) + 1)
      expect(res.body).toMatchObject(fields)
      const history = sql(w.svc, `SELECT field || '|' || source FROM account_changes WHERE account_id = ${sqlText(id)}`)
      expect(history, action).toContain('|账号操作')
    }
  }, 120_000)

  it('answers 403 without the action permission and 404 for another tenant', async () => {
    const id = listed()
    const viewer = await employee(w, ['account.view', 'account.void'])
    const before = footprint(w, id)
    expect((await act(viewer, id, 'mark-problem', { reason: 'r' })).status).toBe(403)
    expect(footprint(w, id)).toEqual(before)
    const foreign = account(w, { tenantId: w.other.tenantId, status: '已上架' })
    const res = await act(w.dealer, foreign.id, 'void', { reason: 'r' })
    expect(res.status).toBe(404)
    expect(res.body.message).toBe('账号不存在或已被删除')
  })
})

describe('selling', () => {
  it('delists the other stores, withdraws an unpublished listing and blocks completion until they are down', async () => {
    const a = account(w, { status: '已上架' })
    const own = listing(w, a.id, w.stores.a)
    const onB = listing(w, a.id, w.stores.b)
    const onC = listing(w, a.id, w.stores.c)
    const unpublished = listing(w, a.id, w.stores.c, { externalId: '', state: '待推送' })
    const rejected = listing(w, a.id, w.stores.b, { reviewResult: '审核被拒' })
    const res = await act(w.dealer, a.id, 'sell', { listingId: own })
    expect(res.status, res.text).toBe(200)
    expect(res.body.status).toBe('出售中')
    expect(res.body.saleListingId).toBe(own)
    expect(res.body.pendingDelistChannelIds.sort()).toEqual(['pangxie', 'panzhi'])
    expect(items(w, a.id)).toEqual([`下架|delist|出售后自动下架|${w.stores.b}`, `下架|delist|出售后自动下架|${w.stores.c}`].sort())
    const withdrawn = sql(
      w.svc,
      `SELECT withdraw_reason FROM account_listings WHERE id = ${sqlText(unpublished)} AND withdrawn_at IS NOT NULL`,
    )
    expect(withdrawn).toBe('出售后自动下架')
    expect(sql(w.svc, `SELECT withdrawn_at IS NULL FROM account_listings WHERE id = ${sqlText(rejected)}`)).toMatch(/^(1|t)$/)

    const blocked = await act(w.dealer, a.id, 'sale-complete', { salePrice: '100', orderNo: 'N1' })
    expect(blocked.status).toBe(409)
    expect(blocked.body.message).toMatch(/^还有店铺待下架（(螃蟹、盼之|盼之、螃蟹)），请先在店铺上架里重试自动下架$/)
    // The platform withdraws them (the delist's result, written here as its rows).
    sql(
      w.svc,
      `UPDATE account_listings SET withdrawn_at = ${sqlText(new Date().toISOString())}, withdraw_reason = '出售后自动下架' WHERE id IN (${sqlText(onB)}, ${sqlText(onC)})`,
    )
    const done = await act(w.dealer, a.id, 'sale-complete', { salePrice: '100', orderNo: 'N1' })
    expect(done.status, done.text).toBe(200)
    expect(done.body.status).toBe('已售出')
    expect(done.body.soldAt).toBe(done.body.sale.completedAt)
    const d = await detail(w, a.id)
    const sale = d.listings.find((l: any) => l.id === own)
    expect(sale).toMatchObject({ withdrawReason: '已售出', syncStatus: '已出售', sale: { status: '已完成', salePrice: '100.00' } })
  })

  it('relists on cancel only the stores its sale delisted, reusing their products', async () => {
    const a = account(w, { status: '已上架' })
    const own = listing(w, a.id, w.stores.a)
    const onB = listing(w, a.id, w.stores.b)
    const earlier = listing(w, a.id, w.stores.c, { withdrawnAt: '2020-01-01T00:00:00.000Z', withdrawReason: '单独下架' })
    await ok(act(w.dealer, a.id, 'sell', { listingId: own }))
    sql(
      w.svc,
      `UPDATE account_listings SET withdrawn_at = ${sqlText(new Date(Date.now() + 1000).toISOString())}, withdraw_reason = '出售后自动下架' WHERE id = ${sqlText(onB)}`,
    )
    sql(w.svc, `UPDATE platform_task_items SET status = '成功' WHERE account_id = ${sqlText(a.id)}`)
    const res = await act(w.dealer, a.id, 'sale-cancel', { reasonId: 'c-other', notes: '买家跑了' })
    expect(res.status, res.text).toBe(200)
    expect(res.body).toMatchObject({ status: '已上架' })
    expect(res.body.saleListingId).toBeUndefined()
    expect(items(w, a.id)).toEqual([`上架|relist-original|取消出售后重新上架|${w.stores.b}`])
    const d = await detail(w, a.id)
    expect(d.listings.find((l: any) => l.id === own).sale).toMatchObject({ status: '已取消', cancelReason: '其他：买家跑了' })
    expect(earlier).toBeTruthy()
  })

  it('cancels the delists of a cancelled sale that have not run yet', async () => {
    const a = account(w, { status: '已上架' })
    const own = listing(w, a.id, w.stores.a)
    listing(w, a.id, w.stores.b)
    await ok(act(w.dealer, a.id, 'sell', { listingId: own }))
    expect(items(w, a.id)).toHaveLength(1)
    await ok(act(w.dealer, a.id, 'sale-cancel', { reasonId: 'c-regret' }))
    expect(items(w, a.id)).toEqual([])
  })

  it('runs a selection-page sale through complete, update and cancel', async () => {
    const a = account(w, { status: '已上架' })
    selectionCode(w, a.id, 'AB12')
    const res = await act(w.dealer, a.id, 'sell', { selectionCode: 'ab12', via: 'selection' })
    expect(res.status, res.text).toBe(200)
    expect(res.body.sale).toMatchObject({
      selectionCode: 'AB12',
      selectionEntryName: '默认访问地址',
      channelId: 'selection',
      channelName: '选号页',
    })
    expect(res.body.channelStates.map((s: any) => s.channelId)).not.toContain('selection')
    await ok(act(w.dealer, a.id, 'sale-update', { orderNotes: '等买家付款' }))
    const done = await ok(act(w.dealer, a.id, 'sale-complete', { salePrice: '88', orderNo: 'S-1' }))
    expect(done.sale).toMatchObject({ salePrice: '88.00', orderNotes: '等买家付款', status: '已完成' })
    const upd = await ok(act(w.dealer, a.id, 'sale-update', { orderNotes: '已发货' }))
    expect(upd.sale).toMatchObject({ salePrice: '88.00', orderNo: 'S-1', orderNotes: '已发货' })

    const b = account(w, { status: '已上架' })
    await ok(act(w.dealer, b.id, 'sell', { selectionCode: selectionCode(w, b.id, 'XY9'), via: 'selection' }))
    const cancelled = await ok(act(w.dealer, b.id, 'sale-cancel', { reasonId: 'c-regret' }))
    expect(cancelled.status).toBe('已上架')
  })
})

describe('revocation, voids and restores', () => {
  it('leaves each revocation target with its states and tasks', async () => {
    const toSelling = await soldAccount(w, { buyerContact: 'QQ123', paymentMethod: '支付宝' })
    const s = await ok(act(w.dealer, toSelling.id, 'sale-revoke', { target: 'selling', reason: '买家要回' }))
    expect(s).toMatchObject({ status: '出售中', saleListingId: toSelling.listingId })
    expect(s.sale).toMatchObject({ status: '处理中', buyerContact: 'QQ123', paymentMethod: '支付宝' })
    expect(s.soldAt).toBeUndefined()

    const toRelist = await soldAccount(w)
    const usable = listing(w, toRelist.id, w.stores.b, {
      withdrawnAt: '2020-01-01T00:00:00.000Z',
      withdrawReason: '出售后自动下架',
      state: '已下架',
    })
    const own = await act(w.dealer, toRelist.id, 'sale-revoke', {
      target: 'relist',
      reason: 'r',
      storeIds: [w.stores.a],
      relistModes: { [w.stores.a]: 'original' },
    })
    expect(own.status).toBe(409)
    expect(own.body.message).toBe('店铺「螃蟹一店」的原商品不能直接上架：原商品已有销售记录')
    const r = await ok(
      act(w.dealer, toRelist.id, 'sale-revoke', {
        target: 'relist',
        reason: 'r',
        storeIds: [w.stores.a, w.stores.b],
        relistModes: { [w.stores.b]: 'original' },
      }),
    )
    expect(r.status).toBe('已上架')
    // The publication runs at once (and fails here: the fixture's game is not adapted for the platform).
    expect(items(w, toRelist.id, "'排队', '执行中', '等待平台', '待人工', '失败'")).toEqual(
      [`上架|publish-new|撤销成交后重新上架|${w.stores.a}`, `上架|relist-original|撤销成交后重新上架|${w.stores.b}`].sort(),
    )
    expect(usable).toBeTruthy()

    const toDelist = await soldAccount(w)
    const d = await ok(act(w.dealer, toDelist.id, 'sale-revoke', { target: 'delist', reason: 'r' }))
    expect(d.status).toBe('待上架')

    const toRecovery = await soldAccount(w)
    const rc = await ok(act(w.dealer, toRecovery.id, 'sale-revoke', { target: 'recovery', reason: 'r' }))
    expect(rc).toMatchObject({ status: '待上架', recoveryStatus: '回收中' })
    const order = (await detail(w, toRecovery.id)).listings.find((l: any) => l.sale).sale
    expect(order).toMatchObject({ status: '已取消', cancelReason: '撤销成交：r' })
  })

  it('refuses a revocation or restore that would put a second copy of a login in stock', async () => {
    const sold1 = await soldAccount(w, {}, { login: 'dup_login_1' })
    const again = account(w, { login: 'dup_login_1' })
    const before = footprint(w, sold1.id)
    const res = await act(w.dealer, sold1.id, 'sale-revoke', { target: 'selling', reason: 'r' })
    expect(res.status).toBe(409)
    expect(res.body).toMatchObject({ code: 'DUPLICATE', message: `该游戏账号已在库，编码 ${again.number}（待上架），不能撤销成交` })
    expect(footprint(w, sold1.id)).toEqual(before)

    const voided = account(w, { accountStatus: '作废号', login: 'dup_login_2' })
    const copy = account(w, { login: 'dup_login_2', status: '已上架' })
    const r2 = await act(w.dealer, voided.id, 'void-restore', { reason: 'r' })
    expect(r2.status).toBe(409)
    expect(r2.body).toMatchObject({ code: 'DUPLICATE', message: `该游戏账号已在库，编码 ${copy.number}（已上架），不能恢复` })
  })

  it('cancels an open sale on void and delists every live listing', async () => {
    const a = account(w, { status: '已上架' })
    const own = listing(w, a.id, w.stores.a)
    listing(w, a.id, w.stores.b)
    await ok(act(w.dealer, a.id, 'sell', { listingId: own }))
    const res = await ok(act(w.dealer, a.id, 'void', { reason: '封号' }))
    expect(res).toMatchObject({ accountStatus: '作废号', status: '已上架' })
    expect(items(w, a.id)).toEqual([`下架|delist|作废下架|${w.stores.a}`, `下架|delist|出售后自动下架|${w.stores.b}`].sort())
    const sale = (await detail(w, a.id)).listings.find((l: any) => l.id === own).sale
    expect(sale).toMatchObject({ status: '已取消', cancelReason: '账号作废' })
  })
})

describe('retries and versions', () => {
  it('replays a retried sale action and refuses the same key with another body', async () => {
    const a = account(w, { status: '已上架' })
    const own = listing(w, a.id, w.stores.a)
    const key = newKey()
    const first = await act(w.dealer, a.id, 'sell', { listingId: own }, key)
    const again = await act(w.dealer, a.id, 'sell', { listingId: own }, key)
    expect(again.status).toBe(200)
    expect(again.headers.get('Idempotent-Replayed')).toBe('true')
    expect(again.body).toEqual(first.body)
    expect(sql(w.svc, `SELECT COUNT(*) FROM account_sales WHERE account_id = ${sqlText(a.id)}`)).toBe('1')
    const other = await act(w.dealer, a.id, 'sell', { selectionCode: 'Z1' }, key)
    expect(other.status).toBe(422)
  })

  it('lets exactly one of two conflicting actions through', async () => {
    for (let round = 0; round < 5; round++) {
      const a = account(w, { status: '已上架' })
      const own = listing(w, a.id, w.stores.a)
      await ok(act(w.dealer, a.id, 'sell', { listingId: own }))
      const [x, y] = await Promise.all([
        act(w.dealer, a.id, 'sale-complete', { salePrice: '10', orderNo: 'R' }),
        act(w.dealer, a.id, 'sale-cancel', { reasonId: 'c-regret' }),
      ])
      expect([x.status, y.status].filter((s) => s === 200)).toHaveLength(1)
    }
  })

  it.skipIf(!testDatabase)(
    'lets exactly one through when two instances receive conflicting actions',
    async () => {
      const dataB = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
      copyFileSync(join(w.svc.dataDir, 'data.key'), join(dataB, 'data.key'))
      const b = await startService({
        dataDir: dataB,
        database: w.svc.database,
        adminUsername: w.svc.adminUsername,
        adminPassword: w.svc.adminPassword,
      })
      try {
        const onB = new Client(b.origin)
        onB.cookies = new Map(w.dealer.cookies)
        for (let round = 0; round < 6; round++) {
          const a = account(w, { status: '已上架' })
          const own = listing(w, a.id, w.stores.a)
          await ok(act(w.dealer, a.id, 'sell', { listingId: own }))
          const [x, y] = await Promise.all([
            act(w.dealer, a.id, 'sale-complete', { salePrice: '10', orderNo: 'R' }),
            act(onB, a.id, 'sale-cancel', { reasonId: 'c-regret' }),
          ])
          expect(
            [x.status, y.status].filter((s) => s === 200),
            `${x.text} ${y.text}`,
          ).toHaveLength(1)
          const state = sql(w.svc, `SELECT status FROM game_accounts WHERE id = ${sqlText(a.id)}`)
          expect(state).toBe(x.status === 200 ? '已售出' : '已上架')
        }
      } finally {
        await b.cleanup()
        rmSync(dataB, { recursive: true, force: true })
      }
    },
    120_000,
  )
})
