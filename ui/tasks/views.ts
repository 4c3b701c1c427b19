// Pages of the tasks area (see ViewDeclaration in @/core).
import { defineAsyncComponent, markRaw } from 'vue'
import { ListChecks } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'tasks',
    title: '任务中心',
    load: () => import('./TasksView.vue'),
    scope: 'tenant',
    path: '/tasks',
    policy: { tenantPermission: 'account.view' },
    menu: { sort: 2, icon: markRaw(ListChecks) },
  },
  {
    key: 'tenant-tasks',
    title: '租户任务',
    load: () => import('./TenantTasksView.vue'),
    scope: 'platform',
    path: '/tenant-tasks',
    policy: { platformPermission: 'platform.tasks.view' },
    menu: { parent: 'tenant-group', sort: 3, icon: markRaw(ListChecks) },
  },
]

// The header's task center and the synchronisation-issue gate.
export const headerWidgets = {
  taskCenter: defineAsyncComponent(() => import('./TaskCenterHost.vue')),
  syncIssueGate: defineAsyncComponent(() => import('./SyncIssueGate.vue')),
}
