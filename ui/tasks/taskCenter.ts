// The task center's shared state: the sheet (open, view, keyword, openSeq), the running count,
// and the synchronisation issues counted for the header's gate. One instance each for the whole
// interface, created on first use.
import { reactive } from 'vue'
import { getAccountIssueSummaryApi, listPlatformTasksApi, type AccountIssueScope } from './api'
import type { TaskView } from './taskRules'

export interface TaskCenterOpenOptions {
  keyword?: string
  view?: TaskView
}

export function createTaskCenter(countActive: () => Promise<number>) {
  const state = reactive({
    open: false,
    view: 'active' as TaskView,
    keyword: '',
    openSeq: 0,
    active: 0,
    openTaskCenter(options: TaskCenterOpenOptions = {}) {
      state.keyword = options.keyword ?? ''
      state.view = options.view ?? (state.keyword ? 'all' : 'active')
      state.openSeq += 1
      state.open = true
    },
    /** The running count; a failure keeps the shown value. */
    async refreshActive() {
      try {
        state.active = await countActive()
      } catch {
        // the client has shown the error; the count stays
      }
    },
  })
  return state
}

export function createSyncIssues(summary: (scope: AccountIssueScope) => Promise<{ total: number }>) {
  const state = reactive({
    scope: { scope: 'sync' } as AccountIssueScope,
    visible: false,
    count: 0,
    ownCount: 0,
    /** Both counts, or neither when one scope fails; answers the own count. */
    async refresh(): Promise<number> {
      try {
        const [all, own] = await Promise.all([summary({ scope: 'sync' }), summary({ scope: 'own-sync' })])
        state.count = all.total
        state.ownCount = own.total
      } catch {
        // both keep their values
      }
      return state.ownCount
    },
    openSyncIssues() {
      state.scope = { scope: 'sync' }
      state.visible = true
    },
    openOwnSyncIssues() {
      state.scope = { scope: 'own-sync' }
      state.visible = true
    },
  })
  return state
}

export type TaskCenter = ReturnType<typeof createTaskCenter>
export type SyncIssues = ReturnType<typeof createSyncIssues>

let center: TaskCenter | null = null
let issues: SyncIssues | null = null

export function useTaskCenter(): TaskCenter {
  center ??= createTaskCenter(async () => (await listPlatformTasksApi({ active: '1', page: 1, pageSize: 1 })).total)
  return center
}

export function useSyncIssues(): SyncIssues {
  issues ??= createSyncIssues((scope) => getAccountIssueSummaryApi(scope))
  return issues
}

/** Opens the header's task-center sheet (the listing panel hands over an account number). */
export function openTaskCenter(options: TaskCenterOpenOptions = {}) {
  useTaskCenter().openTaskCenter(options)
}

/** The gate's rule: open the issue dialog when the own count grew past the baseline; the
 *  baseline follows the count (also downwards). */
export function gateStep(baseline: number, ownCount: number): { open: boolean; baseline: number } {
  return { open: ownCount > baseline, baseline: ownCount }
}
