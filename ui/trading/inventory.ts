// What the trading area adds to the inventory page: the row actions and their host, the detail
// header's actions, the recovery settlement and the sales and after-sale tabs. Installed once by
// the page.
import { registerInventoryComponent, registerInventoryExtension, type InventoryRowAction } from '@/accounts'
import { ROW_ACTIONS, detailActions, primaryActionKey, type ActionContext } from './actionRules'
import type { AccountListing } from './api'
import AccountActionHost from './AccountActionHost.vue'
import AfterSaleOrderPanel from './AfterSaleOrderPanel.vue'
import SalesOrderPanel from './SalesOrderPanel.vue'
import SettleOrdersDialog from './SettleOrdersDialog.vue'
import SettlementRecords from './SettlementRecords.vue'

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
  registerInventoryComponent('actionHost', AccountActionHost)
  registerInventoryComponent('settlementDialog', SettleOrdersDialog)
  registerInventoryComponent('settlementPopover', SettlementRecords)
  registerInventoryComponent('salesPanel', SalesOrderPanel)
  registerInventoryComponent('afterSalePanel', AfterSaleOrderPanel)
}
