// Places of the inventory page that later areas fill: row actions and their host, the sale and
// settlement dialogs, the order panels of the sales and after-sale tabs, the distribution actions,
// the schedule texts, the listing panel, the issue dialog, import and export, and the platform list
// of the store filters. A place nobody filled is simply absent: no tab, button or menu entry shows
// for it.
import { markRaw, reactive, type Component } from 'vue'
import type { GameAccount } from '../types'

/** Where a row action is judged: the tab of the row and the owner rule of editing. */
export interface RowActionContext {
  tab?: string
  canEdit?: (account: GameAccount) => boolean
}

/** A row action of the account (sale, cancellation, problem and void marks ...). */
export interface InventoryRowAction {
  key: string
  label: string
  destructive?: boolean
  /** The row's primary action is shown as a button and left out of the menu. */
  primary?: (account: GameAccount, can: (key: string) => boolean, context?: RowActionContext) => boolean
  applies: (account: GameAccount, can: (key: string) => boolean, context?: RowActionContext) => boolean
  /** Shown but not selectable. */
  disabled?: (account: GameAccount) => boolean
}

/** A header action of the account detail. */
export interface DetailAction {
  key: string
  label: string
  danger?: boolean
  disabled?: boolean
  title?: string
}

/** A distribution action ("上架", "下架", "翻新", "同步状态"). */
export interface DistributionAction {
  key: string
  label: string
  permission: string
  destructive?: boolean
  applies: (account: GameAccount) => boolean
  run: (accounts: GameAccount[]) => Promise<unknown>
}

export interface InventoryExtensions {
  /** Row actions, in menu order. */
  rowActions: InventoryRowAction[]
  /** Host of the row actions: receives `action`, `account`; emits `done`. */
  actionHost?: Component
  /** The sale dialog (sell, update and completion modes). */
  saleDialog?: Component
  /** The settlement dialog and the settlement records popover of a recovery order. */
  settlementDialog?: Component
  settlementPopover?: Component
  /** Order panels of the sales and after-sale tabs. */
  salesPanel?: Component
  afterSalePanel?: Component
  distributionActions: DistributionAction[]
  /** Texts of a scheduled listing. */
  scheduleTexts?: { scheduleTimeText: (at: string) => string; countdownText: (at: string, now: number) => string }
  /** The detail's "店铺状态" panel (prop `account`). */
  listingPanel?: Component
  /** The issue dialog (props `accountId`, `title`; emits `changed`). */
  issueDialog?: Component
  /** Header actions: import button (emits `imported`) and export dialog (props `filters`, `total`). */
  importButton?: Component
  exportDialog?: Component
  /** The detail header's buttons and "更多操作" entries for an account and its listings. */
  detailActions?: (
    account: GameAccount,
    listings: Array<Record<string, unknown>>,
    can: (key: string) => boolean,
  ) => { buttons: DetailAction[]; menu: DetailAction[] }
  /** The platforms of the store filters (empty without `platforms.view`). */
  platformOptions?: () => Promise<{ id: string; name: string }[]>
}

export const inventoryExtensions = reactive<InventoryExtensions>({ rowActions: [], distributionActions: [] })

type ComponentPlace =
  | 'actionHost'
  | 'saleDialog'
  | 'settlementDialog'
  | 'settlementPopover'
  | 'salesPanel'
  | 'afterSalePanel'
  | 'listingPanel'
  | 'issueDialog'
  | 'importButton'
  | 'exportDialog'

export function registerInventoryComponent(place: ComponentPlace, component: Component) {
  inventoryExtensions[place] = markRaw(component)
}

export function registerInventoryExtension<K extends Exclude<keyof InventoryExtensions, ComponentPlace>>(
  place: K,
  value: InventoryExtensions[K],
) {
  inventoryExtensions[place] = value
}
