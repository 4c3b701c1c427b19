// The notifications area declares no page of its own: the header's bell and the centre it opens.
import { defineAsyncComponent } from 'vue'
import type { ViewDeclaration } from '@/core'

export const views: readonly ViewDeclaration[] = []

export const headerWidgets = {
  notifications: defineAsyncComponent(() => import('./NotificationBell.vue')),
}
