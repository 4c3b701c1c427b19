// Pages of the inventory by view key (collected by the core's view registry).
import { defineAsyncComponent } from 'vue'
import { registerHeaderWidget } from '@/shell/layout/shellExtensions'

export const views: Record<string, () => Promise<unknown>> = {
  'account-entry': () => import('./AccountEntryView.vue'),
}

// The signed-in layout hosts the global entry dialog (Alt+N) in its account-entry place. Only the
// small registry module loads here, so the sign-in page carries none of the layout.
registerHeaderWidget('accountEntry', defineAsyncComponent(() => import('./GlobalAccountEntry.vue')))
