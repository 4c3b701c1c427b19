// Pages of the game catalogue by view key. The view registry imports this file
// at start-up, which is also where the form engine gets its picture control for
// "image" attribute fields.
import { defineAsyncComponent } from 'vue'
import { configureKit } from '@/kit'
const AttributeImageField = defineAsyncComponent(() => import('./AttributeImageField.vue'))

configureKit({ imageField: AttributeImageField })

export const views: Record<string, () => Promise<unknown>> = {
  games: () => import('./GamesView.vue'),
  'game-servers': () => import('./GameServersView.vue'),
}
