// Pages of the selection page (see ViewDeclaration in @/core).
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'selection-entries',
    title: '访问入口',
    load: () => import('./SelectionEntriesView.vue'),
    scope: 'tenant',
    path: '/selection/entries',
    policy: { tenantPermission: 'selection.view' },
    menu: { parent: 'selection', sort: 1 },
  },
  {
    key: 'selection-stats',
    title: '访问统计',
    load: () => import('./SelectionStatsView.vue'),
    scope: 'tenant',
    path: '/selection/stats',
    policy: { tenantPermission: 'selection.view' },
    menu: { parent: 'selection', sort: 2 },
  },
  {
    key: 'selection-settings',
    title: '选号页',
    load: () => import('./SelectionSettingsView.vue'),
    scope: 'tenant',
    path: '/settings/selection',
    policy: { tenantPermission: 'company.view' },
    settings: { hub: 'system', sort: 5 },
  },
]
