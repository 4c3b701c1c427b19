// What distribution adds to the inventory page: the four actions of the row and batch menus and
// the detail's "店铺状态" panel. Installed once by the page.
import { defineAsyncComponent } from 'vue'
import { useIdentity } from '@/core'
import { registerInventoryComponent, registerInventoryExtension, type DistributionAction } from '@/accounts'
import { canDistribute, distributeActions, useDistribute } from './distribution'

let installed = false

export function installDistributionInventory() {
  if (installed) return
  installed = true
  const actions: DistributionAction[] = distributeActions.map((a) => ({
    key: a.key,
    label: a.label,
    permission: a.permission,
    destructive: a.destructive,
    applies: (account) => canDistribute(account, a.key),
    run: (accounts) => {
      const { can } = useIdentity()
      const openTasks = () => void import('@/tasks').then((m) => m.openTaskCenter({ view: 'all' }))
      return useDistribute(can, undefined, openTasks).run(a.key, accounts)
    },
  }))
  registerInventoryExtension('distributionActions', actions)
  registerInventoryComponent(
    'issueDialog',
    defineAsyncComponent(() => import('./issues/AccountIssueHost.vue')),
  )
  registerInventoryComponent(
    'listingPanel',
    defineAsyncComponent(() => import('./ListingPanel.vue')),
  )
}
