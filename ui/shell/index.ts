// Public surface of the shell for other areas.
export {
  headerWidgets,
  registerHeaderWidget,
  registerAreaHeaderWidgets,
  searchDialogVisible,
  shellBadges,
  toggleSearchDialog,
  type HeaderWidgetPlace,
} from './layout/shellExtensions'
export { useWorkspaceSwitch } from './layout/useWorkspaceSwitch'
export { useAppNav } from './layout/useAppNav'
