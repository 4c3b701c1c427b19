// Pages of automatic pricing (see ViewDeclaration in @/core).
import { markRaw } from 'vue'
import { WandSparkles } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'auto-pricing',
    title: '智能改价',
    load: () => import('./AutoPricingView.vue'),
    scope: 'tenant',
    path: '/auto-pricing',
    policy: { tenantPermission: 'auto-pricing.view' },
    menu: { sort: 3, icon: markRaw(WandSparkles) },
  },
]
