// Pages of the tasks area (see ViewDeclaration in @/core).
import { markRaw } from 'vue'
import { ListChecks } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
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
