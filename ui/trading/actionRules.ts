// Which lifecycle actions an account offers, which one is the row's primary button, and the small
// rules of the sale, settlement and after-sale screens. Pure functions over the records.
import type { GameAccount } from '@/accounts'
import type { AccountListing, AccountSale, AfterSaleOrder, SalesOrder, SettleAnswer } from './api'

export type Can = (key: string) => boolean

export interface ActionContext {
  can: Can
  /** The owner rule of editing (absent: nobody may edit). */
  canEdit?: (account: GameAccount) => boolean
  /** The inventory tab the row is shown on. */
  tab?: string
}

export interface RowActionRule {
  key: string
  label: string
  danger?: boolean
  shown: (a: GameAccount, ctx: ActionContext) => boolean
  disabled?: (a: GameAccount) => boolean
}

const FLOW_AFTER_SALE = ['待上架', '已上架', '出售中', '已售出']
const SETTLED = ['已结算', '超额结算']

const saleOf = (a: GameAccount) => (a.sale ?? null) as AccountSale | null
const refunded = (amount?: string) => !!amount && Number(amount) !== 0
const recoveryOrderOf = (a: GameAccount) => (a.recoveryOrder ?? {}) as { payableAmount?: string; unsettledAmount?: string }

/** Whether the account's recovery order can be settled. */
export function canSettleRecovery(a: GameAccount): boolean {
  return !!recoveryOrderOf(a).payableAmount && !SETTLED.includes(a.recoverySettleStatus ?? '')
}

/** The row menu of an inventory row, in menu order. */
export const ROW_ACTIONS: readonly RowActionRule[] = [
  { key: 'sell', label: '转为售中', shown: (a, { can }) => can('account.sell') && a.status === '已上架' && a.accountStatus === '正常' },
  {
    key: 'sale-complete',
    label: '确认已售出',
    shown: (a, { can }) => can('account.sell') && !!a.saleListingId && a.status === '出售中',
    disabled: (a) => (a.pendingDelistChannelIds?.length ?? 0) > 0,
  },
  { key: 'sale-update', label: '修改订单', shown: (a, { can }) => can('account.sales-update') && !!a.saleListingId },
  { key: 'sale-cancel', label: '取消出售', shown: (a, { can }) => can('account.sell') && !!a.saleListingId && a.status === '出售中' },
  {
    key: 'sale-revoke',
    label: '撤销成交',
    shown: (a, { can }) => can('account.sales-revoke') && !!a.saleListingId && a.status === '已售出',
  },
  { key: 'recovery-complete', label: '完成回收', shown: (a, { can }) => can('account.recovery-complete') && a.recoveryStatus === '回收中' },
  {
    key: 'recovery-return',
    label: '退还号主',
    danger: true,
    shown: (a, { can }) => can('account.recovery-return') && a.recoveryStatus === '回收中',
  },
  {
    key: 'after-sale-open',
    label: '转售后',
    shown: (a, { can }) =>
      can('account.after-sale-create') &&
      !a.afterSaleOrder &&
      a.accountStatus !== '作废号' &&
      FLOW_AFTER_SALE.includes(a.status ?? '') &&
      !(a.status === '已售出' && refunded(saleOf(a)?.refundedAmount)),
  },
  { key: 'after-sale-handle', label: '处理售后', shown: (a, { can }) => can('account.after-sale-handle') && !!a.afterSaleOrder },
  {
    key: 'void-restore',
    label: '作废恢复',
    shown: (a, { can }) =>
      can('account.void-restore') && a.accountStatus === '作废号' && a.status !== '已售出' && !a.voidSource && !a.mergedInto,
  },
  {
    key: 'settle',
    label: '回收结算',
    shown: (a, { can, tab }) => tab === 'recovery' && can('account.recovery-settle') && canSettleRecovery(a),
  },
  { key: 'edit', label: '编辑资料', shown: (a, { canEdit }) => !!canEdit?.(a) && a.accountStatus !== '作废号' },
  { key: 'mark-problem', label: '标记问题号', shown: (a, { can }) => can('account.mark-problem') && a.accountStatus === '正常' },
  { key: 'restore', label: '恢复正常', shown: (a, { can }) => can('account.restore') && a.accountStatus === '问题号' },
  { key: 'void', label: '作废账号', danger: true, shown: (a, { can }) => can('account.void') && a.accountStatus !== '作废号' },
]

const ruleOf = (key: string) => ROW_ACTIONS.find((r) => r.key === key)

/** The row's primary action key, or null. The distribution action `list` is named but not judged here. */
export function primaryActionKey(a: GameAccount, ctx: ActionContext, listShown: (a: GameAccount) => boolean = () => false): string | null {
  let key: string | undefined
  if (a.accountStatus === '作废号') return null
  if (a.accountStatus === '问题号') key = 'restore'
  else if (a.recoveryStatus === '回收中') key = 'recovery-complete'
  else
    key = (
      { 出售中: 'sale-complete', 售后中: 'after-sale-handle', 已上架: 'sell', 已售出: 'after-sale-open', 待上架: 'list' } as Record<
        string,
        string
      >
    )[a.status ?? '']
  if (!key) return null
  if (key === 'list') return listShown(a) ? 'list' : null
  const rule = ruleOf(key)
  if (!rule || !rule.shown(a, ctx) || rule.disabled?.(a)) return null
  return key
}

/** The menu items of a row: every shown rule but the primary one, with its disabled state. */
export function rowMenu(a: GameAccount, ctx: ActionContext): { key: string; label: string; danger?: boolean; disabled: boolean }[] {
  const primary = primaryActionKey(a, ctx)
  return ROW_ACTIONS.filter((r) => r.key !== primary && r.shown(a, ctx)).map((r) => ({
    key: r.key,
    label: r.label,
    danger: r.danger,
    disabled: !!r.disabled?.(a),
  }))
}

/* ---------- reasons, the current sale ---------- */

export interface DictionaryItem {
  id: string
  type?: string
  label?: string
  name?: string
  enabled?: boolean
}

/** Enabled dictionary items of the action's reason type, as options. */
export function reasonOptions(items: readonly DictionaryItem[], action: string): { label: string; value: string }[] {
  const type = action === 'after-sale-open' ? 'after_sale_reason' : action === 'sale-cancel' ? 'sale_cancel_reason' : ''
  if (!type) return []
  return items.filter((i) => i.type === type && i.enabled !== false).map((i) => ({ label: i.label ?? i.name ?? i.id, value: i.id }))
}

/** The sale of the listing the current sale runs through. */
export function currentSale(account: GameAccount, listings: readonly AccountListing[]): AccountSale | null {
  if (!account.saleListingId) return null
  return listings.find((l) => l.id === account.saleListingId)?.sale ?? null
}

/** A platform's name from the account's listings (the first listing on it), else the code. */
export function channelNameOf(listings: readonly AccountListing[], code: string): string {
  return listings.find((l) => l.channelId === code)?.channelName || code
}

const UNSELLABLE = ['下架中', '已下架', '已删除', '交易中', '已出售', '推送失败', '待推送']

/** A listing through which the account can be put on sale. */
export function isSellableListing(l: AccountListing): boolean {
  return (
    l.kind !== 'selection' && l.reviewResult === '审核通过' && !l.withdrawnAt && !UNSELLABLE.includes(l.syncStatus ?? '') && !l.delistError
  )
}

/** A listing that still occupies its store: not withdrawn and not refused by review. */
export function isActiveListing(l: AccountListing): boolean {
  return l.kind !== 'selection' && !l.withdrawnAt && l.reviewResult !== '审核被拒'
}

/* ---------- the relist picker ---------- */

export interface OriginalListingInfo {
  code: string
  reason: string
  usable: boolean
}

const PLAIN_DELIST = ['自动下架', '单独下架', '出售后自动下架']

/** Whether a withdrawn listing's product can be put back on the store as it is. */
export function isUsableOriginal(l: AccountListing): boolean {
  const reason = l.withdrawReason ?? ''
  const saleOpen = !!l.sale && !l.sale.canceledAt
  if (saleOpen) return false
  if (reason.startsWith('账号整理') || reason.startsWith('同步账号')) return false
  return l.syncStatus === '已下架' || PLAIN_DELIST.includes(reason)
}

/** The original product of a store for a revocation to "重新上架". */
export function originalListingInfo(listings: readonly AccountListing[], storeId: string): OriginalListingInfo {
  const withdrawn = listings
    .filter((l) => l.storeId === storeId && l.kind !== 'selection' && l.withdrawnAt && l.externalId)
    .sort((x, y) => String(y.withdrawnAt).localeCompare(String(x.withdrawnAt)))
  const usable = withdrawn.find(isUsableOriginal)
  const shown = usable ?? withdrawn[0]
  const code = shown ? String(shown.externalCode || shown.externalId || '') : ''
  if (usable) return { code, reason: '', usable: true }
  if (!withdrawn.length) return { code, reason: '平台无原商品', usable: false }
  const newest = withdrawn[0]
  const liveSale = !!newest.sale && !newest.sale.canceledAt
  return { code, reason: liveSale ? '原商品已有销售记录' : '原商品被人工标记下架', usable: false }
}

/* ---------- the sale dialog ---------- */

export type SaleMode = 'sell' | 'complete' | 'update'

export function saleMode(sale: AccountSale | null | undefined, complete: boolean): SaleMode {
  if (!sale) return 'sell'
  return complete ? 'complete' : 'update'
}

const SALE_FIELDS = [
  'salePrice',
  'orderNo',
  'paymentMethod',
  'buyerContact',
  'selectionCode',
  'orderNotes',
  'platformFee',
  'consignmentFee',
  'insurancePayer',
  'insuranceFee',
] as const

/** The body of `sale-complete` or `sale-update` from the form's values. */
export function saleBody(
  mode: 'complete' | 'update',
  values: Record<string, unknown>,
  sale: AccountSale | null | undefined,
  receipt?: { data: string; mimeType: string } | null,
): Record<string, unknown> {
  const text = (v: unknown) => (v === null || v === undefined || v === '__none' ? '' : String(v))
  const body: Record<string, unknown> = {}
  for (const f of SALE_FIELDS) if (f in values) body[f] = text(values[f])
  body.insured = values.insured === true
  if (!body.insured) {
    body.insurancePayer = ''
    body.insuranceFee = ''
  }
  if (mode === 'complete') body.installment = values.installment === true
  if (mode === 'update' && sale?.completedAt) {
    if (body.salePrice === (sale.salePrice ?? '')) delete body.salePrice
    if (body.orderNo === (sale.orderNo ?? '')) delete body.orderNo
  }
  if (receipt) body.receipt = receipt
  return body
}

export const RECEIPT_TYPES = ['image/png', 'image/jpeg', 'image/webp']
export const RECEIPT_MAX_BYTES = 5_242_880
export const RECEIPT_ERROR = '请选择不超过 5 MiB 的 PNG、JPEG 或 WebP 图片'

/** Whether a picked, dropped or pasted file can be sent as the receipt. */
export function receiptAccepted(file: { type: string; size: number }): boolean {
  return RECEIPT_TYPES.includes(file.type) && file.size <= RECEIPT_MAX_BYTES
}

/* ---------- settlement ---------- */

export function canSettleSalesOrder(o: SalesOrder): boolean {
  return (o.status === '已完成' || o.status === '已退款') && !!o.payableAmount && !SETTLED.includes(o.settleStatus ?? '')
}

/** Sum of unsettled amounts with two decimals (missing counts 0). */
export function sumAmounts(amounts: readonly (string | undefined)[]): string {
  const cents = amounts.reduce((n, a) => n + Math.round(Number(a || 0) * 100), 0)
  return (cents / 100).toFixed(2)
}

export function settleDescription(count: number, unsettled: string): string {
  if (count === 1) return `未结金额 ¥${unsettled || '0.00'}，可分次结算，每次记一条结算记录`
  return `已选 ${count} 张单据，按各自未结金额全额结算` + (unsettled ? `，合计 ¥${unsettled}` : '')
}

/** The toast after a settlement: its kind and text. */
export function settleToast(answer: SettleAnswer): { warning: boolean; text: string } {
  if (!answer.failures?.length) return { warning: false, text: `已结算 ${answer.settled} 张` }
  const list = answer.failures.map((f) => `${f.number || f.id} ${f.reason}`).join('；')
  return { warning: true, text: `已结算 ${answer.settled} 张，${answer.failures.length} 张未结算：${list}` }
}

/** Paid minus payable for an overpaid order, else "—". */
export function overpaidText(status: string | undefined, paid?: string, payable?: string): string {
  if (status !== '超额结算') return '—'
  return ((Math.round(Number(paid || 0) * 100) - Math.round(Number(payable || 0) * 100)) / 100).toFixed(2)
}

/* ---------- the sales-order panel ---------- */

export const SALES_ORDER_STATES = ['处理中', '已完成', '已退款', '已取消'] as const
export const AFTER_SALE_STATES = ['未处理', '处理中', '已处理', '已取消'] as const

/** Ticked states in their fixed order, joined; undefined when none. */
export function statesParam(ticked: readonly string[], order: readonly string[]): string | undefined {
  const list = order.filter((s) => ticked.includes(s))
  return list.length ? list.join(',') : undefined
}

function localDayStart(day: string, offsetDays = 0): string {
  const [y, m, d] = day.split('-').map(Number)
  return new Date(y, m - 1, d + offsetDays).toISOString()
}

export interface SalesOrderFilters {
  keyword?: string
  settleStatus?: string
  channelId?: string
  /** First and last day, "YYYY-MM-DD". */
  from?: string
  to?: string
  overdue?: boolean
  statuses: readonly string[]
}

/** The query of GET "/sales-orders" (empty parameters left out). */
export function salesOrderQuery(f: SalesOrderFilters): Record<string, string> {
  const q: Record<string, string> = {}
  const keyword = f.keyword?.trim()
  if (keyword) q.keyword = keyword
  if (f.settleStatus) q.settleStatus = f.settleStatus
  if (f.channelId) q.channelId = f.channelId
  if (f.from) q.completedFrom = localDayStart(f.from)
  if (f.to) q.completedTo = localDayStart(f.to, 1)
  if (f.overdue) q.overdue = '1'
  const statuses = statesParam(f.statuses, SALES_ORDER_STATES)
  if (statuses) q.statuses = statuses
  return q
}

export function afterSaleQuery(f: { keyword?: string; type?: string; statuses: readonly string[] }): Record<string, string> {
  const q: Record<string, string> = {}
  const keyword = f.keyword?.trim()
  if (keyword) q.keyword = keyword
  if (f.type) q.type = f.type
  const statuses = statesParam(f.statuses, AFTER_SALE_STATES)
  if (statuses) q.statuses = statuses
  return q
}

/** The stored states with the link's `status` added when it is one of the known ones. */
export function withLinkedState(stored: readonly string[], linked: unknown, known: readonly string[]): string[] {
  if (typeof linked !== 'string' || !known.includes(linked) || stored.includes(linked)) return [...stored]
  return [...stored, linked]
}

/** The row menu of a sales order. */
export function salesOrderMenu(o: SalesOrder, can: Can): { key: string; label: string }[] {
  const a = o.account ?? ({} as SalesOrder['account'])
  const onSale = o.status === '处理中' && a.status === '出售中'
  const items: { key: string; label: string; when: boolean }[] = [
    { key: 'sale-complete', label: '确认已售出', when: can('account.sell') && onSale },
    { key: 'sale-cancel', label: '取消出售', when: can('account.sell') && onSale },
    {
      key: 'after-sale-open',
      label: '转售后',
      when:
        can('account.after-sale-create') &&
        (o.status === '处理中' || o.status === '已完成') &&
        a.accountStatus !== '作废号' &&
        (a.status === '出售中' || a.status === '已售出'),
    },
    { key: 'sale-update', label: '修改订单', when: can('account.sales-update') && (o.status === '处理中' || o.status === '已完成') },
    {
      key: 'sale-revoke',
      label: '撤销成交',
      when:
        can('account.sales-revoke') &&
        o.status === '已完成' &&
        a.status === '已售出' &&
        !o.settlements?.length &&
        !refunded(o.refundedAmount),
    },
    { key: 'settle', label: '结算', when: can('account.sales-settle') && canSettleSalesOrder(o) },
  ]
  return items.filter((i) => i.when).map(({ key, label }) => ({ key, label }))
}

/* ---------- after-sale ---------- */

export const AFTER_SALE_PLANS: Record<string, readonly string[]> = {
  回收售后: ['解除', '解封', '解冻', '解限', '已解决', '暂时无解', '退赔', '还号'],
  销售售后: ['解除', '解封', '解冻', '解限', '已解决', '部分赔偿', '退款退号'],
}

export const AFTER_SALE_CONSEQUENCES: Record<string, string> = {
  回收售后: '解除、解封、解冻、解限、已解决恢复售前状态；暂时无解恢复售前状态并标问题号；退赔转作废号；还号转作废号并把回收单改为已退还',
  销售售后:
    '解除、解封、解冻、解限、已解决恢复已售出；部分赔偿另记赔偿金额并从利润扣除；退款退号记退款金额，销售单改为已退款，编码停在已售出',
}

export function afterSalePlans(o: Pick<AfterSaleOrder, 'plans' | 'type'>): readonly string[] {
  return o.plans?.length ? o.plans : (AFTER_SALE_PLANS[o.type] ?? [])
}

export const isOpenAfterSale = (o: Pick<AfterSaleOrder, 'status'>) => o.status === '未处理' || o.status === '处理中'

/** The body of POST "/after-sale-orders/{id}/handle". */
export function handleBody(values: Record<string, unknown>): { amount: string; finish: boolean; handleNotes: string; plan: string } {
  const text = (v: unknown) => (v === null || v === undefined || v === '__none' ? '' : String(v).trim())
  const finish = values.result === 'finish'
  return { amount: text(values.amount), finish, handleNotes: text(values.handleNotes), plan: finish ? text(values.plan) : '' }
}

/* ---------- the account detail's header ---------- */

export interface HeaderAction {
  key: string
  label: string
  danger?: boolean
  disabled?: boolean
  title?: string
}

/** The detail header's buttons and its "更多操作" menu. */
export function detailActions(
  a: GameAccount,
  listings: readonly AccountListing[],
  can: Can,
): { buttons: HeaderAction[]; menu: HeaderAction[] } {
  const hasSale = !!currentSale(a, listings)
  const waiting = listings.some((l) => l.id !== a.saleListingId && isActiveListing(l))
  const buttons: HeaderAction[] = []
  if (can('account.sell') && a.status === '已上架' && a.accountStatus === '正常') buttons.push({ key: 'sell', label: '转为售中' })
  if (can('account.sell') && hasSale && a.status === '出售中') buttons.push({ key: 'sale-cancel', label: '取消出售' })
  if (can('account.sales-update') && hasSale) buttons.push({ key: 'sale-update', label: '修改订单' })
  if (can('account.sell') && hasSale && a.status === '出售中')
    buttons.push({
      key: 'sale-complete',
      label: '确认已售出',
      disabled: waiting,
      title: waiting ? '请先在店铺上架里重试自动下架' : undefined,
    })
  const menu: HeaderAction[] = []
  if (can('account.mark-problem') && a.accountStatus === '正常') menu.push({ key: 'mark-problem', label: '标记问题号' })
  if (can('account.restore') && a.accountStatus === '问题号') menu.push({ key: 'restore', label: '恢复正常' })
  if (can('account.void') && a.accountStatus !== '作废号') menu.push({ key: 'void', label: '作废账号', danger: true })
  return { buttons, menu }
}

/** The recovery orders of the chosen accounts that can be settled, with their summed unsettled amount. */
export function recoverySettlement(rows: readonly GameAccount[]): { ids: string[]; unsettled: string } | null {
  const kept = rows.filter((r) => r.id && canSettleRecovery(r))
  if (!kept.length) return null
  return { ids: kept.map((r) => r.id!), unsettled: sumAmounts(kept.map((r) => recoveryOrderOf(r).unsettledAmount)) }
}
