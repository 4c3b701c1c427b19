// Pages of the workbench area (see ViewDeclaration in @/core).
import { markRaw } from 'vue'
import { LayoutDashboard } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'
import { setWorkbenchTodosLoader } from '@/notifications'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'workbench',
    title: '工作台',
    load: () => {
      // the first figures start loading beside the page
      void import('./warmup').then(
        (w) => w.warmUp(),
        () => {},
      )
      return import('./WorkbenchView.vue')
    },
    scope: 'tenant',
    path: '/workbench',
    policy: { tenantPermission: 'dashboard.view' },
    menu: { sort: 0, icon: markRaw(LayoutDashboard) },
  },
]

// The header bell lists the workbench's to-do counters. It is handed a loader only: the calls
// module loads, silently, the first time the bell asks.
setWorkbenchTodosLoader(() =>
  import('./api').then((api) => api.getWorkbenchTodosApi({ ignoreToast: true, suppressAuthExpired: true })).then((answer) => answer.todos),
)
