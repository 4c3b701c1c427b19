// Pages of the operator's back office (see ViewDeclaration in @/core).
import type { ViewDeclaration } from '@/core'
import { Building2 } from 'lucide-vue-next'
import { markRaw } from 'vue'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'tenants',
    title: '租户管理',
    load: () => import('./TenantsView.vue'),
    scope: 'platform',
    path: '/tenants',
    policy: { platformPermission: 'platform.tenants.view' },
    menu: { parent: 'tenant-group', sort: 1, icon: markRaw(Building2) },
  },
  {
    key: 'platform-profile',
    title: '平台设置',
    load: () => import('./PlatformProfileView.vue'),
    scope: 'platform',
    path: '/settings/platform-profile',
    policy: { platformPermission: 'platform.settings.view' },
    settings: { hub: 'system', sort: 2 },
  },
  {
    key: 'platform-settings',
    title: '全局设置',
    load: () => import('./PlatformSettingsView.vue'),
    scope: 'platform',
    path: '/settings/platform',
    policy: { platformPermission: 'platform.settings.view' },
    settings: { hub: 'system', sort: 3 },
  },
]
