// The inventory table's column catalogue, which columns a user may see on a tab, and the per-user
// hidden list.
import type { TabKey } from './tabs'

export interface InventoryColumn {
  key: string
  title: string
  width: number
  fixed?: boolean
  sortable?: boolean
  pin?: 'left' | 'right'
  recoveryOnly?: boolean
  cost?: boolean
}

export const inventoryColumns: readonly InventoryColumn[] = [
  { key: 'number', title: '编号', width: 160, fixed: true, sortable: true, pin: 'left' },
  { key: 'game', title: '游戏', width: 140, fixed: true, pin: 'left' },
  { key: 'account', title: '账号', width: 170 },
  { key: 'accountType', title: '账号类型', width: 110 },
  { key: 'server', title: '区服', width: 110 },
  { key: 'recovery', title: '回收单', width: 90, recoveryOnly: true },
  { key: 'recoverySettle', title: '回收结算', width: 160, recoveryOnly: true },
  { key: 'recoveryPaid', title: '回收已结', width: 100, recoveryOnly: true, cost: true },
  { key: 'recoveryPayable', title: '回收应结', width: 110, recoveryOnly: true, cost: true },
  { key: 'recoveryOverpaid', title: '回收多结', width: 100, recoveryOnly: true, cost: true },
  { key: 'status', title: '流转状态', width: 110, sortable: true },
  { key: 'phone', title: '手机号', width: 130 },
  { key: 'rebindCooldown', title: '换绑CD', width: 170 },
  { key: 'accountStatus', title: '账号状态', width: 90, sortable: true },
  { key: 'statusReason', title: '问题号 / 作废原因', width: 200 },
  { key: 'realNameStatus', title: '实名状态', width: 100, sortable: true },
  { key: 'sellingPrice', title: '报价', width: 160 },
  { key: 'costPrice', title: '回收价', width: 100, cost: true },
  { key: 'salePrice', title: '出售价', width: 100 },
  { key: 'orderNo', title: '订单号', width: 170 },
  { key: 'saleChannel', title: '销售平台', width: 100 },
  { key: 'refund', title: '退款', width: 90 },
  { key: 'profit', title: '利润', width: 100, cost: true },
  { key: 'employee', title: '回收客服', width: 100 },
  { key: 'recoveryChannel', title: '收号渠道', width: 120 },
  { key: 'acquiredAt', title: '入库时间', width: 150, sortable: true },
  { key: 'updatedAt', title: '更新时间', width: 150, sortable: true },
  { key: 'createdAt', title: '创建时间', width: 150, sortable: true },
  { key: 'tags', title: '分发标签', width: 120 },
  { key: 'accountTags', title: '账号标签', width: 150 },
  { key: 'channels', title: '店铺', width: 200 },
  { key: 'cover', title: '商品首图', width: 90 },
  { key: 'dataStatus', title: '数据来源 / 整理', width: 200 },
  { key: 'notes', title: '账号备注', width: 150 },
  { key: 'stockAge', title: '库龄（天）', width: 150 },
  { key: 'listedDays', title: '在架天数', width: 150 },
  { key: 'expectedProfit', title: '预估毛利', width: 150, cost: true },
  { key: 'actions', title: '操作', width: 190, fixed: true, pin: 'right' },
]

/** Columns that are always shown and never offered in the settings. */
const ALWAYS = new Set(['number', 'actions'])

export function availableColumns(tab: TabKey, canCost: boolean): InventoryColumn[] {
  return inventoryColumns.filter((c) => (!c.recoveryOnly || tab === 'recovery') && (!c.cost || canCost))
}

export function columnOptions(tab: TabKey, canCost: boolean): InventoryColumn[] {
  return availableColumns(tab, canCost).filter((c) => !ALWAYS.has(c.key))
}

export function hiddenStorageKey(id: { actorId?: string; username?: string }, tab: TabKey): string {
  const suffix = tab === 'manage' ? 'manage-v3' : tab === 'recovery' ? 'recovery-orders' : tab
  return `inventory-columns-v4-hidden:${id.actorId || id.username || ''}:${suffix}`
}

export function parseHidden(text: string | null | undefined): string[] {
  if (!text) return []
  try {
    const v = JSON.parse(text)
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []
  } catch {
    return []
  }
}

/** Visible keys of the available columns. */
export function visibleKeys(tab: TabKey, canCost: boolean, hidden: readonly string[]): string[] {
  const h = new Set(hidden)
  return availableColumns(tab, canCost)
    .filter((c) => ALWAYS.has(c.key) || !h.has(c.key))
    .map((c) => c.key)
}

/** The hidden list that shows exactly `visible` among the available columns (others keep their mark). */
export function hiddenFor(tab: TabKey, canCost: boolean, hidden: readonly string[], visible: readonly string[]): string[] {
  const avail = new Set(availableColumns(tab, canCost).map((c) => c.key))
  const show = new Set(visible)
  const keep = hidden.filter((k) => !avail.has(k))
  return [...keep, ...[...avail].filter((k) => !ALWAYS.has(k) && !show.has(k))]
}

export function toggleHidden(hidden: readonly string[], key: string, shown: boolean): string[] {
  const rest = hidden.filter((k) => k !== key)
  return shown ? rest : [...rest, key]
}
