// Public surface of the inventory for other areas.
export * from './types'
export * from './api'
export * from './tones'
export { grossProfit, marginPercent, marginTone, moneyText, daysSince, isMoneyText } from './money'
export { prepareImage, imageDataUrl, copyImageToClipboard, imageFilesOf, IMAGE_ERRORS, MAX_IMAGE_BYTES } from './images'
export {
  SCREENSHOT_PURPOSES,
  SCREENSHOT_PURPOSE_LABELS,
  CUSTOM_SCREENSHOT_SLOT,
  GENERATED_SCREENSHOT_GROUPS,
  isSingleScreenshotPurpose,
  type SlotImage,
  type ScreenshotSlot,
} from './screenshots'
export {
  accountTypeOptions,
  accountTypeLabel,
  hasSelectableServers,
  serverOptions,
  serverLabel,
  accountClassText,
  accountTagOptions,
  dictionaryOptions,
  recoveryEmployeeOptions,
} from './options'
export { useAccountScreenshots } from './useAccountScreenshots'
export { useAccountEntry, useAccountCreated, ACCOUNT_CREATED_EVENT } from './entryState'
export { default as ScreenshotSlots } from './ScreenshotSlots.vue'
export { default as ScreenshotTile } from './ScreenshotTile.vue'
export { default as ScreenshotPreviewDialog } from './ScreenshotPreviewDialog.vue'
export { default as AccountEditorForm } from './AccountEditorForm.vue'
export { default as AccountEditorDialog } from './AccountEditorDialog.vue'
export { default as AccountFormSkeleton } from './AccountFormSkeleton.vue'
export { default as IntakeCheckNotice } from './IntakeCheckNotice.vue'
export { default as RebindCooldownText } from './RebindCooldownText.vue'
export { default as GlobalAccountEntry } from './GlobalAccountEntry.vue'
export { default as ScreenshotPanel } from './ScreenshotPanel.vue'
export { default as AccountDetailDialog } from './detail/AccountDetailDialog.vue'
export { default as DetailSection } from './detail/DetailSection.vue'
export { default as PublicProductDialog } from './detail/PublicProductDialog.vue'
export { default as AccountDataSourcePanel } from './detail/AccountDataSourcePanel.vue'
export { default as ColumnSettingsPopover } from './inventory/ColumnSettingsPopover.vue'
export {
  inventoryExtensions,
  registerInventoryComponent,
  registerInventoryExtension,
  type InventoryExtensions,
  type InventoryRowAction,
  type DistributionAction,
} from './inventory/extensions'
export { usePlatformOptions } from './inventory/useInventoryState'
// Cells and chips shared with the order tabs of the trading area.
export { default as InlineNoteEditor } from './inventory/InlineNoteEditor.vue'
export { default as DateRangeChip } from './inventory/DateRangeChip.vue'
export { default as SelectChip } from './inventory/SelectChip.vue'
