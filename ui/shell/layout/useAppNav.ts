// Navigation state of the signed-in layout: the visible menu tree, highlighting and open submenus.
import { computed, inject, provide, reactive, watch, type ComputedRef, type InjectionKey } from 'vue'
import { useRoute } from 'vue-router'
import {
  filterMenuTree,
  findTabsOwner,
  hubMenuItems,
  identityMenuTree,
  normalizeLegacyPath,
  useIdentity,
  useRouteAccess,
  workspaceKind,
  type MenuNode,
} from '../deps'

export interface AppNav {
  menuTree: ComputedRef<MenuNode[]>
  isActive: (path: string | undefined) => boolean
  openMenus: Record<string, boolean>
}

export const APP_NAV_KEY: InjectionKey<AppNav> = Symbol('app-nav')

/** Submenu ids (top level or inside a group) that hold an item for which `active` is true. */
export function submenusWithActiveChild(nodes: MenuNode[], active: (path: string | undefined) => boolean): string[] {
  const ids: string[] = []
  const holds = (node: MenuNode): boolean =>
    node.type === 'item'
      ? active(node.path)
      : (node.children ?? []).some(holds) || (node.tabs ?? []).some((tab: MenuNode) => active(tab.path))
  for (const node of nodes) {
    if (node.type === 'submenu' && holds(node)) ids.push(node.id)
    if (node.type === 'group') ids.push(...submenusWithActiveChild(node.children ?? [], active))
  }
  return ids
}

export function provideAppNav(): AppNav {
  const route = useRoute()
  const { identity } = useIdentity()
  const { canVisit } = useRouteAccess()

  const menuTree = computed<MenuNode[]>(() => {
    const allowed = (path: string) => canVisit(path)
    return [...filterMenuTree(identityMenuTree.value, allowed), ...hubMenuItems(workspaceKind(identity), allowed)]
  })

  const isActive = (path: string | undefined): boolean => {
    if (!path) return false
    const hub = route.meta?.settingsHub
    if (typeof hub === 'string' && hub) {
      const item = menuTree.value.find((node) => node.id === `hub:${hub}`)
      return !!item && item.path === path
    }
    const current = normalizeLegacyPath(route.path)
    const owner = findTabsOwner(menuTree.value, current)
    return normalizeLegacyPath(owner?.path ?? current) === normalizeLegacyPath(path)
  }

  const openMenus = reactive<Record<string, boolean>>({})
  watch(
    [() => route.path, menuTree],
    () => {
      for (const id of submenusWithActiveChild(menuTree.value, isActive)) openMenus[id] = true
    },
    { immediate: true },
  )

  const nav: AppNav = { menuTree, isActive, openMenus }
  provide(APP_NAV_KEY, nav)
  return nav
}

export function useAppNav(): AppNav {
  const nav = inject(APP_NAV_KEY, null)
  if (!nav) throw new Error('useAppNav 需在 WorkbenchLayout 内使用')
  return nav
}
