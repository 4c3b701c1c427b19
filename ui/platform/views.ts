// Pages of the trading platforms (see ViewDeclaration in @/core), and the parts this area plugs
// into the games page: the 螃蟹 game directory and the picker of the new-game editor. Both load
// only when the games page shows them.
import { defineAsyncComponent, markRaw, watch } from 'vue'
import { Store } from 'lucide-vue-next'
import { isPlatformWorkspace, useIdentity, type ViewDeclaration } from '@/core'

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

// The catalogue's barrel carries its pages, so it stays out of the entry: once the browser is
// idle after start-up, and only when someone is signed in to the platform workspace (where the
// games page lives), it is fetched and the parts are registered; the games page shows them as soon
// as they are. Importing this module only schedules that: the core reads it while it starts, so
// nothing of the core is called before. Nothing is scheduled outside a browser (the build's
// sign-in markup is rendered without one).
if (typeof window !== 'undefined') {
  const register = () => {
    const { identity } = useIdentity()
    const stop = watch(
      () => isPlatformWorkspace(identity),
      async (platform) => {
        if (!platform) return
        queueMicrotask(() => stop())
        const { registerCatalogExtensions } = await import('@/catalog')
        registerCatalogExtensions({
          platformGameDirectory: defineAsyncComponent(() => import('./PlatformGamesDialog.vue')),
          syncedGamePicker: defineAsyncComponent(() => import('./SyncedGamePicker.vue')),
        })
      },
      { immediate: true },
    )
  }
  if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(register, { timeout: 3000 })
  else setTimeout(register, 0)
}
