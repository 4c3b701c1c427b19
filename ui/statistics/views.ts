// Pages of the statistics area (see ViewDeclaration in @/core).
import { markRaw } from 'vue'
import { BarChart3 } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'statistics-report',
    title: '数据统计',
    load: () => import('./StatisticsReportView.vue'),
    scope: 'tenant',
    path: '/statistics/report',
    policy: { tenantPermission: 'statistics.view' },
    menu: { sort: 7, icon: markRaw(BarChart3) },
  },
]
