// Pages of the organisation area (see ViewDeclaration in @/core).
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'account-options',
    title: '业务字典',
    load: () => import('./BusinessDictionaryView.vue'),
    scope: 'tenant',
    path: '/settings/dictionaries',
    policy: { tenantPermission: 'dictionary-items.view' },
    settings: { hub: 'system', sort: 1 },
  },
]
