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
  // Hub "个人中心": open to every signed-in user
  {
    key: 'user-profile',
    title: '我的资料',
    load: () => import('./personal/UserProfileView.vue'),
    scope: 'both',
    path: '/settings/profile',
    settings: { hub: 'personal', sort: 1 },
  },
  {
    key: 'security-settings',
    title: '安全',
    load: () => import('./personal/SecuritySettingsView.vue'),
    scope: 'both',
    path: '/settings/security',
    settings: { hub: 'personal', sort: 2 },
  },
  {
    key: 'login-devices',
    title: '登录记录',
    load: () => import('./personal/LoginDevicesView.vue'),
    scope: 'both',
    path: '/settings/devices',
    settings: { hub: 'personal', sort: 3 },
  },
]
