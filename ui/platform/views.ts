// Pages of the trading platforms (see ViewDeclaration in @/core), and the parts this area plugs
// into the games page: the 螃蟹 game directory and the picker of the new-game editor. Both load
// only when the games page shows them.
import { defineAsyncComponent, markRaw } from 'vue'
import { Store } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'
import { registerCatalogExtensions } from '@/catalog'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'platforms',
    title: '交易平台',
    load: () => import('./PlatformsView.vue'),
    scope: 'platform',
    path: '/platforms',
    policy: { platformPermission: 'platform.channels.view' },
    menu: { parent: 'business-management', sort: 2, icon: markRaw(Store) },
  },
]

registerCatalogExtensions({
  platformGameDirectory: defineAsyncComponent(() => import('./PlatformGamesDialog.vue')),
  syncedGamePicker: defineAsyncComponent(() => import('./SyncedGamePicker.vue')),
})
