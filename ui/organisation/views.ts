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
  {
    key: 'roles',
    title: '角色管理',
    load: () => import('./roles/RoleSettingsView.vue'),
    scope: 'both',
    path: '/settings/roles',
    policy: { tenantPermission: 'roles.manage', platformPermission: 'platform.roles.view' },
    settings: { hub: 'organization', sort: 4 },
  },
  {
    key: 'company-profile',
    title: '公司信息',
    load: () => import('./company/CompanyView.vue'),
    scope: 'tenant',
    path: '/settings/company',
    policy: { tenantPermission: 'company.view' },
    settings: { hub: 'organization', sort: 1 },
  },
  {
    key: 'business-settings',
    title: '业务配置',
    load: () => import('./company/BusinessSettingsView.vue'),
    scope: 'tenant',
    path: '/settings/business',
    policy: { tenantPermission: 'company.view' },
    settings: { hub: 'organization', sort: 5 },
  },
]
