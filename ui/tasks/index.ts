// Public pieces of the tasks area.
export { openTaskCenter, useTaskCenter, useSyncIssues } from './taskCenter'
export { default as AccountIssueDialog } from './AccountIssueDialog.vue'
