// Pages of the game catalogue (see ViewDeclaration in @/core), and the form engine's picture
// control for "image" attribute fields (the core hands it to the kit at start-up).
import { defineAsyncComponent } from 'vue'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = [
  {
    key: 'games',
    title: '游戏列表',
    load: () => import('./GamesView.vue'),
    scope: 'platform',
    path: '/games',
    policy: { platformPermission: 'platform.attributes.view' },
    menu: { parent: 'game-catalog', sort: 1 },
  },
  {
    key: 'game-servers',
    title: '游戏区服',
    load: () => import('./GameServersView.vue'),
    scope: 'platform',
    path: '/game-servers',
    policy: { platformPermission: 'platform.catalog.view' },
    menu: { parent: 'game-catalog', sort: 3 },
  },
]

export const imageField = defineAsyncComponent(() => import('./AttributeImageField.vue'))
