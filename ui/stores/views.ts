// Pages of the stores area (see ViewDeclaration in @/core).
import { markRaw } from 'vue'
import { Package, Store } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'channel-accounts',
    title: '店铺管理',
    load: () => import('./StoresView.vue'),
    scope: 'tenant',
    path: '/stores',
    policy: { tenantPermission: 'platforms.view' },
    menu: { sort: 4, icon: markRaw(Store) },
  },
  {
    key: 'platform-accounts',
    title: '租户账号',
    load: () => import('./PlatformAccountsView.vue'),
    scope: 'platform',
    path: '/platform-accounts',
    policy: { platformPermission: 'platform.accounts.view' },
    menu: { parent: 'tenant-group', sort: 2, icon: markRaw(Package) },
  },
]
