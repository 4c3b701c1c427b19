import { describe, expect, it } from 'vitest'
import type { GameAccount } from '@/accounts'
import {
  afterSalePlans,
  afterSaleQuery,
  handleBody,
  isSellableListing,
  originalListingInfo,
  primaryActionKey,
  reasonOptions,
  receiptAccepted,
  rowMenu,
  saleBody,
  salesOrderMenu,
  salesOrderQuery,
  settleDescription,
  settleToast,
  withLinkedState,
  type ActionContext,
} from './actionRules'
import type { AccountListing, SalesOrder } from './api'
import { toggledHidden } from './useOrderColumns'

const ALL =
  (except: string[] = []) =>
  (k: string) =>
    !except.includes(k)
const ctx = (except: string[] = [], extra: Partial<ActionContext> = {}): ActionContext => ({
  can: ALL(except),
  canEdit: () => true,
  ...extra,
})
const acc = (a: Partial<GameAccount>): GameAccount => ({ status: '待上架', accountStatus: '正常', recoveryStatus: '已完成', ...a })
const keys = (a: GameAccount, c: ActionContext) => rowMenu(a, c).map((i) => i.key)

describe('row actions', () => {
  it.each<[string, Partial<GameAccount>, string[], string | null]>([
    ['problem account with restore', { accountStatus: '问题号', status: '已上架' }, [], 'restore'],
    ['problem account without restore: no button, no fallback', { accountStatus: '问题号', status: '已上架' }, ['account.restore'], null],
    ['void account', { accountStatus: '作废号', status: '已上架' }, [], null],
    ['recovery open wins over the flow status', { recoveryStatus: '回收中', status: '已上架' }, [], 'recovery-complete'],
    ['listed', { status: '已上架' }, [], 'sell'],
    ['on sale', { status: '出售中', saleListingId: 'l1' }, [], 'sale-complete'],
    ['on sale, a platform waits to be delisted', { status: '出售中', saleListingId: 'l1', pendingDelistChannelIds: ['p'] }, [], null],
    ['sold', { status: '已售出', saleListingId: 'l1' }, [], 'after-sale-open'],
    ['sold with a refund: no after-sale', { status: '已售出', saleListingId: 'l1', sale: { refundedAmount: '10.00' } }, [], null],
    ['after-sale open', { status: '售后中', afterSaleOrder: { id: 'o' } }, [], 'after-sale-handle'],
    ['waiting for listing without a distribution action', { status: '待上架' }, [], null],
  ])('primary: %s', (_name, a, except, expected) => {
    expect(primaryActionKey(acc(a), ctx(except))).toBe(expected)
  })

  it('names the distribution action only when it is shown', () => {
    expect(primaryActionKey(acc({}), ctx(), () => true)).toBe('list')
  })

  it('keeps a disabled completion in the menu, disabled', () => {
    const menu = rowMenu(acc({ status: '出售中', saleListingId: 'l1', pendingDelistChannelIds: ['p'] }), ctx())
    expect(menu.find((i) => i.key === 'sale-complete')).toMatchObject({ disabled: true })
  })

  it.each<[string, Partial<GameAccount>, ActionContext, string[], string[]]>([
    [
      'listed account',
      { status: '已上架' },
      ctx(),
      ['after-sale-open', 'edit', 'mark-problem', 'void'],
      ['sell', 'sale-complete', 'restore', 'void-restore', 'settle'],
    ],
    ['manual void', { accountStatus: '作废号' }, ctx(), ['void-restore'], ['void', 'edit', 'mark-problem', 'after-sale-open']],
    ['void from after-sale', { accountStatus: '作废号', voidSource: 'after-sale' }, ctx(), [], ['void-restore']],
    ['merged void', { accountStatus: '作废号', mergedInto: 'x' }, ctx(), [], ['void-restore']],
    ['sold void', { accountStatus: '作废号', status: '已售出' }, ctx(), [], ['void-restore']],
    [
      'recovery open',
      { recoveryStatus: '回收中', recoveryOrder: { payableAmount: '10.00' } },
      ctx([], { tab: 'recovery' }),
      ['recovery-return', 'settle'],
      ['recovery-complete'],
    ],
    ['settle only on the recovery tab', { recoveryOrder: { payableAmount: '10.00' } }, ctx([], { tab: 'manage' }), [], ['settle']],
    ['no settle without payable', {}, ctx([], { tab: 'recovery' }), [], ['settle']],
    [
      'no settle when settled',
      { recoveryOrder: { payableAmount: '1' }, recoverySettleStatus: '超额结算' },
      ctx([], { tab: 'recovery' }),
      [],
      ['settle'],
    ],
    ['not the owner', {}, ctx([], { canEdit: () => false }), [], ['edit']],
    [
      'sold account offers revocation',
      { status: '已售出', saleListingId: 'l1' },
      ctx(),
      ['sale-revoke', 'sale-update'],
      ['after-sale-open'],
    ],
    ['sold without permission', { status: '已售出', saleListingId: 'l1' }, ctx(['account.sales-revoke']), ['sale-update'], ['sale-revoke']],
  ])('menu: %s', (_name, a, c, present, absent) => {
    const list = keys(acc(a), c)
    for (const k of present) expect(list).toContain(k)
    for (const k of absent) expect(list).not.toContain(k)
  })

  it('lists the items in menu order, dangers marked', () => {
    const menu = rowMenu(acc({ recoveryStatus: '回收中', status: '已上架' }), ctx())
    expect(menu.map((i) => i.key)).toEqual(['sell', 'recovery-return', 'after-sale-open', 'edit', 'mark-problem', 'void'])
    expect(menu.filter((i) => i.danger).map((i) => i.key)).toEqual(['recovery-return', 'void'])
  })

  it('offers enabled reasons of the action type', () => {
    const items = [
      { id: 'a', type: 'after_sale_reason', label: '封号' },
      { id: 'b', type: 'after_sale_reason', label: '停用', enabled: false },
      { id: 'c', type: 'sale_cancel_reason', label: '其他' },
    ]
    expect(reasonOptions(items, 'after-sale-open')).toEqual([{ label: '封号', value: 'a' }])
    expect(reasonOptions(items, 'sale-cancel')).toEqual([{ label: '其他', value: 'c' }])
    expect(reasonOptions(items, 'void')).toEqual([])
  })
})

describe('listings', () => {
  const live: AccountListing = { id: 'l', reviewResult: '审核通过', syncStatus: '上架中' }
  it.each<[string, Partial<AccountListing>, boolean]>([
    ['approved and live', {}, true],
    ['not approved', { reviewResult: '审核中' }, false],
    ['withdrawn', { withdrawnAt: '2026-01-01T00:00:00Z' }, false],
    ['push failed', { syncStatus: '推送失败' }, false],
    ['delist failed', { delistError: '超时' }, false],
    ['selection holder', { kind: 'selection' }, false],
  ])('sellable: %s', (_name, l, expected) => {
    expect(isSellableListing({ ...live, ...l })).toBe(expected)
  })

  const w = (id: string, at: string, extra: Partial<AccountListing> = {}): AccountListing => ({
    id,
    storeId: 's1',
    externalId: `p-${id}`,
    withdrawnAt: at,
    syncStatus: '已下架',
    ...extra,
  })
  it.each<[string, AccountListing[], { code: string; reason: string; usable: boolean }]>([
    ['plain delist', [w('a', '2026-01-01')], { code: 'p-a', reason: '', usable: true }],
    [
      'newest with a live sale, older usable',
      [w('a', '2026-01-01'), w('b', '2026-02-01', { sale: { completedAt: 'x' } })],
      { code: 'p-a', reason: '', usable: true },
    ],
    [
      'only one with a live sale',
      [w('b', '2026-02-01', { sale: { completedAt: 'x' }, syncStatus: '已出售', withdrawReason: '已售出' })],
      { code: 'p-b', reason: '原商品已有销售记录', usable: false },
    ],
    ['cancelled sale is usable', [w('b', '2026-02-01', { sale: { canceledAt: 'x' } })], { code: 'p-b', reason: '', usable: true }],
    [
      'withdrawn by organisation',
      [w('a', '2026-01-01', { withdrawReason: '账号整理：合并' })],
      { code: 'p-a', reason: '原商品被人工标记下架', usable: false },
    ],
    [
      'manual mark, not a plain delist',
      [w('a', '2026-01-01', { syncStatus: '已删除', withdrawReason: '人工标记' })],
      { code: 'p-a', reason: '原商品被人工标记下架', usable: false },
    ],
    [
      'auto delist reason without the status',
      [w('a', '2026-01-01', { syncStatus: '下架中', withdrawReason: '出售后自动下架', externalCode: 'C1' })],
      { code: 'C1', reason: '', usable: true },
    ],
    ['no product id', [w('a', '2026-01-01', { externalId: undefined })], { code: '', reason: '平台无原商品', usable: false }],
    ['other store only', [w('a', '2026-01-01', { storeId: 's2' })], { code: '', reason: '平台无原商品', usable: false }],
  ])('original: %s', (_name, listings, expected) => {
    expect(originalListingInfo(listings, 's1')).toEqual(expected)
  })
})

describe('sale dialog bodies', () => {
  const values = {
    salePrice: '100.00',
    orderNo: 'A1',
    paymentMethod: '',
    buyerContact: 'qq',
    selectionCode: '',
    orderNotes: '',
    platformFee: '5',
    consignmentFee: '',
    insured: false,
    insurancePayer: '卖家',
    insuranceFee: '8',
    installment: true,
  }
  it('completion sends booleans and clears insurance when not insured', () => {
    const body = saleBody('complete', values, { soldAt: 'x' })
    expect(body).toMatchObject({
      installment: true,
      insured: false,
      insurancePayer: '',
      insuranceFee: '',
      salePrice: '100.00',
      orderNo: 'A1',
    })
  })
  it('keeps the insurance of an insured sale and a chosen receipt', () => {
    const receipt = { data: 'AAAA', mimeType: 'image/png' }
    const body = saleBody('complete', { ...values, insured: true, installment: undefined }, null, receipt)
    expect(body).toMatchObject({ insured: true, insurancePayer: '卖家', insuranceFee: '8', installment: false, receipt })
  })
  it('update of a completed sale leaves unchanged price and order number out', () => {
    const sale = { completedAt: 'x', salePrice: '100.00', orderNo: 'A1' }
    const body = saleBody('update', values, sale)
    expect(body).not.toHaveProperty('salePrice')
    expect(body).not.toHaveProperty('orderNo')
    expect(body).not.toHaveProperty('installment')
    expect(saleBody('update', { ...values, salePrice: '90.00' }, sale)).toMatchObject({ salePrice: '90.00' })
  })
  it.each([
    [{ type: 'image/png', size: 100 }, true],
    [{ type: 'image/webp', size: 4_000_000 }, true],
    [{ type: 'image/png', size: 6_000_000 }, false],
    [{ type: 'image/gif', size: 100 }, false],
  ])('receipt %o accepted: %s', (file, ok) => {
    expect(receiptAccepted(file)).toBe(ok)
  })
})

describe('settlement texts', () => {
  it('describes one or several orders', () => {
    expect(settleDescription(1, '')).toBe('未结金额 ¥0.00，可分次结算，每次记一条结算记录')
    expect(settleDescription(3, '30.50')).toBe('已选 3 张单据，按各自未结金额全额结算，合计 ¥30.50')
  })
  it('reports failures in one warning', () => {
    expect(settleToast({ settled: 2, failures: [] })).toEqual({ warning: false, text: '已结算 2 张' })
    expect(
      settleToast({
        settled: 1,
        failures: [
          { id: 'x1', number: 'N1', reason: '已结清' },
          { id: 'x2', reason: '单据不存在' },
        ],
      }),
    ).toEqual({ warning: true, text: '已结算 1 张，2 张未结算：N1 已结清；x2 单据不存在' })
  })
})

describe('order panels', () => {
  it('builds the sales-order query: fixed state order, local day starts, no empty parameters', () => {
    const q = salesOrderQuery({ keyword: '  k1 ', from: '2026-03-05', to: '2026-03-05', overdue: true, statuses: ['已取消', '处理中'] })
    expect(q).toEqual({
      keyword: 'k1',
      completedFrom: new Date(2026, 2, 5).toISOString(),
      completedTo: new Date(2026, 2, 6).toISOString(),
      overdue: '1',
      statuses: '处理中,已取消',
    })
    expect(salesOrderQuery({ keyword: ' ', statuses: [] })).toEqual({})
    expect(afterSaleQuery({ type: '销售售后', statuses: ['已取消', '未处理'] })).toEqual({ type: '销售售后', statuses: '未处理,已取消' })
    expect(afterSaleQuery({ statuses: [] })).toEqual({})
  })

  it('keeps each hidden column once', () => {
    expect(toggledHidden(['a'], 'b', false)).toEqual(['a', 'b'])
    expect(toggledHidden(['a', 'b'], 'b', false)).toEqual(['a', 'b'])
    expect(toggledHidden(['a', 'b'], 'a', true)).toEqual(['b'])
    expect(toggledHidden([], 'a', true)).toEqual([])
  })

  it('adds a linked state to the stored ones', () => {
    const known = ['处理中', '已完成', '已退款', '已取消']
    expect(withLinkedState(['处理中', '已完成'], '已退款', known)).toEqual(['处理中', '已完成', '已退款'])
    expect(withLinkedState(['处理中'], '处理中', known)).toEqual(['处理中'])
    expect(withLinkedState(['处理中'], '乱写', known)).toEqual(['处理中'])
  })

  const order = (o: Partial<SalesOrder>, account: Partial<SalesOrder['account']> = {}): SalesOrder => ({
    id: 'o',
    status: '已完成',
    payableAmount: '90.00',
    settleStatus: '待结算',
    ...o,
    account: { id: 'a', status: '已售出', accountStatus: '正常', ...account },
  })
  it.each<[string, SalesOrder, string[]]>([
    ['completed, unsettled', order({}), ['after-sale-open', 'sale-update', 'sale-revoke', 'settle']],
    [
      'completed with a settlement',
      order({ settlements: [{ id: 's', amount: '1', by: 'u', at: '' }], settleStatus: '部分结算' }),
      ['after-sale-open', 'sale-update', 'settle'],
    ],
    ['completed with a refund', order({ refundedAmount: '5.00' }), ['after-sale-open', 'sale-update', 'settle']],
    [
      'on sale',
      order({ status: '处理中', payableAmount: undefined }, { status: '出售中' }),
      ['sale-complete', 'sale-cancel', 'after-sale-open', 'sale-update'],
    ],
    ['settled refund', order({ status: '已退款', settleStatus: '超额结算' }), []],
    ['cancelled', order({ status: '已取消' }, { status: '已上架' }), []],
  ])('sales-order menu: %s', (_name, o, expected) => {
    expect(salesOrderMenu(o, () => true).map((i) => i.key)).toEqual(expected)
  })

  it('offers the order’s own plans before those of its type, and the handle body', () => {
    expect(afterSalePlans({ type: '销售售后', plans: ['解封', '部分赔偿'] })).toEqual(['解封', '部分赔偿'])
    expect(afterSalePlans({ type: '回收售后' })).toContain('还号')
    expect(handleBody({ result: 'handling', plan: '解封', amount: '', handleNotes: ' 等待 ' })).toEqual({
      amount: '',
      finish: false,
      handleNotes: '等待',
      plan: '',
    })
    expect(handleBody({ result: 'finish', plan: '退款退号', amount: '12.5', handleNotes: '' })).toEqual({
      amount: '12.5',
      finish: true,
      handleNotes: '',
      plan: '退款退号',
    })
  })
})
