// Page tabs and title of the page frame, from the menu model and the settings hubs.
import type { Router } from 'vue-router'
import { useIdentity } from '../identity/useIdentity'
import { workspaceKind } from '../identity/identity'
import { filterMenuTree, findTabsOwner, identityMenuTree, normalizeLegacyPath, settingsHubs } from './menus'
import { canVisitLocation } from './routes'

export interface FramePageTabs {
  tabs: { path: string; label: string }[]
  title?: string
}

export function framePageTabs(router: Router, route: { path: string; meta?: Record<string, unknown> }): FramePageTabs | null {
  const { identity } = useIdentity()
  const canVisit = (path: string) => canVisitLocation(router, identity, path)
  const hubId = route.meta?.settingsHub
  if (typeof hubId === 'string') {
    const hub = settingsHubs.find((h) => h.id === hubId)
    if (!hub) return null
    const kind = workspaceKind(identity)
    const tabs = hub.tabs.filter((t) => t.workspaces.includes(kind) && canVisit(t.path)).map((t) => ({ path: t.path, label: t.label }))
    return { tabs, title: hub.label }
  }
  const tree = filterMenuTree(identityMenuTree.value, canVisit)
  const owner = findTabsOwner(tree, normalizeLegacyPath(route.path))
  if (!owner?.tabs) return null
  return { tabs: owner.tabs.map((t) => ({ path: t.path!, label: t.label ?? '' })), title: owner.label }
}
