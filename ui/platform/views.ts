// Pages of the trading platforms (see ViewDeclaration in @/core), and the parts this area plugs
// into the games page: the 螃蟹 game directory and the picker of the new-game editor. Both load
// only when the games page shows them.
import { defineAsyncComponent, markRaw } from 'vue'
import { Store } from 'lucide-vue-next'
import type { ViewDeclaration } from '@/core'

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

// The catalogue's barrel carries its pages: it is fetched when the browser is first idle, so the
// entry stays small. The games page shows the plugged parts as soon as they are registered. Nothing
// runs on import (the core reads this module while it starts), and nothing outside a browser: the
// build's sign-in markup is rendered without one.
if (typeof window !== 'undefined') {
  const register = () =>
    void import('@/catalog').then(({ registerCatalogExtensions }) =>
      registerCatalogExtensions({
        platformGameDirectory: defineAsyncComponent(() => import('./PlatformGamesDialog.vue')),
        syncedGamePicker: defineAsyncComponent(() => import('./SyncedGamePicker.vue')),
      }),
    )
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(register, { timeout: 3000 })
  else setTimeout(register, 0)
}
