// Public pieces of the tasks area.
export { openTaskCenter, useTaskCenter, useSyncIssues } from './taskCenter'
export { AccountIssueDialog } from '@/trading'
