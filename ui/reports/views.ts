// Pages of the reports area (see ViewDeclaration in @/core).
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'reports',
    title: '报表推送',
    load: () => import('./ReportsView.vue'),
    scope: 'both',
    path: '/settings/reports',
    policy: { tenantPermission: 'dashboard.view', platformPermission: 'platform.settings.view' },
    settings: { hub: 'system', sort: 6 },
  },
]
