// Places of the layout that other shell pieces fill in: header widgets, sidebar badges
// and the search dialog toggle. Areas declare their header widgets in their views.ts; the
// signed-in frame registers them when it is set up (`registerAreaHeaderWidgets`).
import { markRaw, reactive, ref, type Component } from 'vue'
import { areaHeaderWidgets } from '../deps'

export type HeaderWidgetPlace =
  | 'search' // global search button (Ctrl/⌘+K)
  | 'agentStatus' // login-machine status
  | 'notifications' // notification bell
  | 'taskCenter' // task-center host
  | 'syncIssueGate' // sync-issue gate
  | 'accountEntry' // global account entry under the header (Alt+N)

export const headerWidgets = reactive<Partial<Record<HeaderWidgetPlace, Component>>>({})

export function registerHeaderWidget(place: HeaderWidgetPlace, component: Component) {
  headerWidgets[place] = markRaw(component)
}

/** Registers the header widgets the areas declare (called by the signed-in frame). */
export function registerAreaHeaderWidgets() {
  for (const [place, component] of Object.entries(areaHeaderWidgets())) registerHeaderWidget(place as HeaderWidgetPlace, component)
}

/** Counts shown as sidebar badges; filled by the task center and the sync-issue store. */
export const shellBadges = reactive({
  activeTasks: 0,
  syncIssues: 0,
  openSyncIssues: (() => {}) as () => void,
})

/** Visibility of the global search dialog, shared with the desktop menu. */
export const searchDialogVisible = ref(false)

export function toggleSearchDialog() {
  searchDialogVisible.value = !searchDialogVisible.value
}
