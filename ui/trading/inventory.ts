// What the trading area adds to the inventory page: the row actions and their host, the detail
// header's actions, the recovery settlement and the sales and after-sale tabs. Installed once by
// the page; the dialogs and panels load when first shown.
import { defineAsyncComponent } from 'vue'
import { registerInventoryComponent, registerInventoryExtension, type InventoryRowAction } from '@/accounts'
import { ROW_ACTIONS, detailActions, primaryActionKey, type ActionContext } from './actionRules'
import type { AccountListing } from './api'

let installed = false

export function installSalesInventory() {
  if (installed) return
  installed = true
  const context = (can: (key: string) => boolean, c?: { tab?: string; canEdit?: ActionContext['canEdit'] }): ActionContext => ({
    can,
    tab: c?.tab,
    canEdit: c?.canEdit,
  })
  const rowActions: InventoryRowAction[] = ROW_ACTIONS.map((rule) => ({
    key: rule.key,
    label: rule.label,
    destructive: rule.danger,
    applies: (a, can, c) => rule.shown(a, context(can, c)),
    primary: (a, can, c) => primaryActionKey(a, context(can, c)) === rule.key,
    disabled: rule.disabled,
  }))
  registerInventoryExtension('rowActions', rowActions)
  registerInventoryExtension('detailActions', (a, listings, can) => detailActions(a, listings as AccountListing[], can))
  registerInventoryComponent(
    'actionHost',
    defineAsyncComponent(() => import('./AccountActionHost.vue')),
  )
  registerInventoryComponent(
    'settlementDialog',
    defineAsyncComponent(() => import('./SettleOrdersDialog.vue')),
  )
  registerInventoryComponent(
    'settlementPopover',
    defineAsyncComponent(() => import('./SettlementRecords.vue')),
  )
  registerInventoryComponent(
    'salesPanel',
    defineAsyncComponent(() => import('./SalesOrderPanel.vue')),
  )
  registerInventoryComponent(
    'afterSalePanel',
    defineAsyncComponent(() => import('./AfterSaleOrderPanel.vue')),
  )
}
