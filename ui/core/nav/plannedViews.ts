// Pages that no area provides yet: each opens the placeholder page with its title. When an area
// builds one, it moves the row into its own `views.ts` and adds `load`.
import { markRaw } from 'vue'
import { BarChart3, LayoutDashboard } from 'lucide-vue-next'
import type { ViewDeclaration } from './declare'

const icon = markRaw

export const plannedViews: readonly ViewDeclaration[] = [
  // Tenant workspace menu
  {
    key: 'workbench',
    title: '工作台',
    scope: 'tenant',
    path: '/workbench',
    policy: { tenantPermission: 'dashboard.view' },
    menu: { sort: 0, icon: icon(LayoutDashboard) },
  },
  {
    key: 'statistics-report',
    title: '数据统计',
    scope: 'tenant',
    path: '/statistics/report',
    policy: { tenantPermission: 'statistics.view' },
    menu: { sort: 7, icon: icon(BarChart3) },
  },
]
