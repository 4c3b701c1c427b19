// Pages of the inventory (see ViewDeclaration in @/core).
import { defineAsyncComponent, markRaw } from 'vue'
import { Package } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  { key: 'account-entry', title: '录入账号', load: () => import('./AccountEntryView.vue') },
  { key: 'phone-upload', title: '手机上传', load: () => import('./phone/PhoneUploadView.vue') },
  {
    key: 'accounts',
    title: '账号管理',
    load: () => import('./inventory/AccountsView.vue'),
    scope: 'tenant',
    path: '/accounts',
    policy: { tenantPermission: 'account.view' },
    menu: { sort: 1, icon: markRaw(Package) },
  },
]

// The global entry dialog (Alt+N) in the signed-in frame's account-entry place. It loads with the
// frame, so the sign-in page carries none of it.
export const headerWidgets = {
  accountEntry: defineAsyncComponent(() => import('./GlobalAccountEntry.vue')),
}
