// The trading area's shared pieces: schedule texts, listing authorisation decisions and failure lists.
export { scheduleTimeText, countdownText } from './schedule'
export {
  PENDING_REVIEW_TEXT,
  isPublishScanListing,
  listingAuthButtonText,
  listingNeedsAuth,
  canShowListingAuth,
  qrSecondsLeft,
  minutesSecondsText,
  isPublishWatchTimeout,
  isPendingReview,
  type ListingAuth,
  type ListingForAuth,
} from './listingAuth'
export { failureRequestText, newestFirst, type FailureRecord } from './failures'
export { default as FailureList } from './FailureList.vue'
export { default as FailureDetails } from './FailureDetails.vue'
// Sales: account actions, the sale dialog, settlement and the order panels.
export * from './api'
export * from './actionRules'
export { installSalesInventory } from './inventory'
export { default as AccountActionHost } from './AccountActionHost.vue'
export { default as SettlementRecords } from './SettlementRecords.vue'
export { default as AccountActionDialog } from './AccountActionDialog.vue'
export { default as SellAccountDialog } from './SellAccountDialog.vue'
export { default as SettleOrdersDialog } from './SettleOrdersDialog.vue'
export { default as SalesOrderPanel } from './SalesOrderPanel.vue'
export { default as AfterSaleOrderPanel } from './AfterSaleOrderPanel.vue'
export { default as AfterSaleHandleDialog } from './AfterSaleHandleDialog.vue'
export { useOrderColumns, toggledHidden, type OrderColumn } from './useOrderColumns'
// Distribution: the actions, the store picker, the listing panel.
export { distributeActions, canDistribute, useDistribute, leadText, toInstant, type DistributeAction } from './distribution'
export { installDistributionInventory } from './distributionInventory'
export { default as ListingStorePicker } from './ListingStorePicker.vue'
export { default as ListingPanel } from './ListingPanel.vue'
export { default as StoreProductTable } from './StoreProductTable.vue'
export { listingStatusWord, listingBadgeVariant, awaitingDelist, feeText } from './listingTexts'
// Account issues: the issue dialog and its pieces.
export { default as AccountIssueDialog } from './issues/AccountIssueDialog.vue'
export { default as AccountIssueTable } from './issues/AccountIssueTable.vue'
export { default as AccountIssueDiffList } from './issues/AccountIssueDiffList.vue'
export { ISSUE_TYPES, nextTab, issueTabs } from './issues/issueRules'
