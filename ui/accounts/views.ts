// Pages of the inventory by view key (collected by the core's view registry).
import { defineAsyncComponent } from 'vue'

export const views: Record<string, () => Promise<unknown>> = {
  'account-entry': () => import('./AccountEntryView.vue'),
}

// The signed-in layout hosts the global entry dialog (Alt+N) in its account-entry place.
import('@/shell')
  .then(({ registerHeaderWidget }) =>
    registerHeaderWidget('accountEntry', defineAsyncComponent(() => import('./GlobalAccountEntry.vue'))),
  )
  .catch(() => {
    // Without the shell (isolated tests) there is no layout to host the dialog.
  })
