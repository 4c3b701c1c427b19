// The component kit: everything pages use to frame, filter, list, edit and show data.

export { cn } from './lib/utils'
export { configureKit, type KitServices, type KitPageTabs, type KitDialogSubmission } from './lib/bridge'
export { copyToClipboard } from './lib/clipboard'
export { usePageActivity, setPageActivityKey } from './lib/pageActivity'

// Base controls
export * from './base/button'
export * from './base/controls'
export * from './base/overlays'

// Display helpers
export * from './logic/display'
export { deepEqual } from './logic/equal'

// Frame
export { useMinimumSpin, MIN_SPIN_MS, type PageTab } from './logic/frame'
export { default as PageContainer } from './components/PageContainer.vue'
export { default as HelpTip } from './components/HelpTip.vue'
export { default as Toaster } from './components/Toaster.vue'

// Filters
export * from './logic/filters'

// Table
export * from './logic/table'
export { useTableLoader, plainCopy, type TableLoaderModels, type TableLoaderProps, type TableLoaderCallbacks } from './logic/tableLoader'

// Forms
export * from './logic/form'

// Pickers and values
export * from './logic/dateTime'
export * from './logic/command'
export { default as Command } from './components/command/Command.vue'
export { default as CommandInput } from './components/command/CommandInput.vue'
export { default as CommandList } from './components/command/CommandList.vue'
export { default as CommandEmpty } from './components/command/CommandEmpty.vue'
export { default as CommandGroup } from './components/command/CommandGroup.vue'
export { default as CommandItem } from './components/command/CommandItem.vue'
export { default as CommandSeparator } from './components/command/CommandSeparator.vue'
export { default as OptionSelect } from './components/OptionSelect.vue'
export { default as UnitInput } from './components/UnitInput.vue'
export { default as FilePicker } from './components/FilePicker.vue'
export { default as CopyField } from './components/CopyField.vue'
export { default as TextEll } from './components/TextEll.vue'
export { default as CopyText } from './components/CopyText.vue'
export { default as TooltipButton } from './components/TooltipButton.vue'
export { default as TableActionMenu } from './components/TableActionMenu.vue'
export type { TableActionMenuItem } from './components/TableActionMenu.vue'

// Trees and avatars
export * from './logic/tree'
export * from './logic/avatar'

// Data table
export { default as DataTable } from './components/DataTable.vue'
export { default as DataTablePagination } from './components/DataTablePagination.vue'
export { default as RenderContent } from './components/RenderContent'

// Recipes: a list page over a paged service call, a form in a dialog
export { default as ListPage } from './components/ListPage.vue'
export { default as FormDialog } from './components/FormDialog.vue'

// Filter bar
export { default as FilterBar } from './components/filter/FilterBar.vue'
export { default as FilterBarChip } from './components/filter/FilterBarChip.vue'
export { default as FilterBarPopover } from './components/filter/FilterBarPopover.vue'
export { default as FilterBarEditor } from './components/filter/FilterBarEditor.vue'
export { default as FilterBarCascaderMenu } from './components/filter/FilterBarCascaderMenu.vue'
export { default as FilterBarGroups } from './components/filter/FilterBarGroups.vue'
export { default as FilterBarSheet } from './components/filter/FilterBarSheet.vue'

// Dialogs
export * from './logic/confirm'
export { dialog, CONFIRM_REMOVE_DELAY } from './lib/dialog'
export { loadDialog, setDialogAppContext } from './lib/dialogLoader'
export { default as ConfirmDialog } from './components/ConfirmDialog.vue'
export { default as ScrollBodyDialog } from './components/ScrollBodyDialog.vue'

// Date and time pickers
export { default as Calendar } from './components/pickers/Calendar.vue'
export { default as RangeCalendar } from './components/pickers/RangeCalendar.vue'
export { default as TimeColumns } from './components/pickers/TimeColumns.vue'
export { default as TimePicker } from './components/pickers/TimePicker.vue'
export { default as DateTimePicker } from './components/pickers/DateTimePicker.vue'
export { default as DateTimeInput } from './components/pickers/DateTimeInput.vue'

// Form engine and form rows
export * from './base/form'
export { default as BusinessForm } from './components/form/BusinessForm.vue'
export { default as BusinessFormControl } from './components/form/BusinessFormControl.vue'
export { default as AttributeChipGroup } from './components/form/AttributeChipGroup.vue'
export { default as AttributeMultiSelect } from './components/form/AttributeMultiSelect.vue'
export { useDropZone, takesPaste, imageFiles } from './logic/dropZone'
export { useFocusRestore } from './logic/focusRestore'

// Display
export { default as MetricStrip } from './components/MetricStrip.vue'
export type { MetricItem } from './components/MetricStrip.vue'
export { default as Descriptions } from './components/Descriptions.vue'
export { default as DescriptionsItem } from './components/DescriptionsItem.vue'

// Avatars and trees
export * from './base/avatar'
export { default as UserAvatar } from './components/UserAvatar.vue'
export { default as FileTree } from './components/FileTree.vue'
export type { FileTreeNode } from './components/FileTree.vue'

// Sidebar kit
export { useSidebar, sidebarPadding, SIDEBAR_STORAGE_KEY, AS_CHILD_ERROR } from './logic/sidebar'
export { default as SidebarLayout } from './components/sidebar/SidebarLayout'
export { default as SidebarPanel } from './components/sidebar/SidebarPanel.vue'
export { default as SidebarGroup } from './components/sidebar/SidebarGroup.vue'
export { default as SidebarItem } from './components/sidebar/SidebarItem'
export { default as SidebarCollapsible } from './components/sidebar/SidebarCollapsible.vue'
export { default as SidebarSeparator } from './components/sidebar/SidebarSeparator.vue'

// Dashboard building blocks
export { default as Sparkline } from './dashboard/Sparkline.vue'
export { sparkIndex, sparkPath, sparkPoints, sparkTangents, type SparkPoint } from './logic/sparkline'
export { default as OverviewPanel } from './dashboard/OverviewPanel.vue'
export { default as OverviewMetricCard } from './dashboard/OverviewMetricCard.vue'
export { default as OverviewSummary } from './dashboard/OverviewSummary.vue'
export type { OverviewSummaryItem } from './dashboard/OverviewSummary.vue'
export { default as OverviewTable } from './dashboard/OverviewTable.vue'
export { default as WorkbenchChart } from './dashboard/WorkbenchChart.vue'
export { preloadCharts } from './dashboard/chartLoader'
export * from './dashboard/metrics'
export * from './dashboard/overviewTable'
export { buildBarSpec, buildLineSpec, MAX_LABELLED_POINTS, type ChartPoint, type ChartSeries, type ChartSpec } from './dashboard/chartSpecs'
export { tokenColor, buildChartTheme, mergeSpec, resolveSpecColors, type ChartTheme, type ColorResolver } from './dashboard/chartTheme'
