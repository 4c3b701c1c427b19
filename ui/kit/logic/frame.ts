import { onBeforeUnmount, ref, watch, type Ref } from 'vue'

export interface PageTab {
  path: string
  label: string
}

export interface SettingsHubLike {
  id: string
  label: string
  tabs: { path: string; label: string; workspaces: string[] }[]
}

export interface MenuNodeLike {
  type?: string
  label?: string
  path?: string
  tabs?: MenuNodeLike[]
  children?: MenuNodeLike[]
}

/**
 * Page tabs of the frame: a settings hub's tabs for the workspace kind that may be visited (with the
 * hub's label), else the tabs of the visible menu item whose tabs hold the path, else none.
 */
export function pageTabsFor(
  route: { path: string; meta?: Record<string, unknown> },
  hubs: readonly SettingsHubLike[],
  kind: string,
  canVisit: (path: string) => boolean,
  menuTree: readonly MenuNodeLike[],
): { tabs: PageTab[]; title?: string } {
  const hubId = route.meta?.settingsHub
  if (typeof hubId === 'string' && hubId) {
    const hub = hubs.find((h) => h.id === hubId)
    if (hub) {
      const tabs = hub.tabs.filter((t) => t.workspaces.includes(kind) && canVisit(t.path)).map((t) => ({ path: t.path, label: t.label }))
      return { tabs, title: hub.label }
    }
  }
  const owner = findOwner(menuTree, route.path, canVisit)
  if (owner) return { tabs: (owner.tabs ?? []).filter((t) => t.path && canVisit(t.path)).map((t) => ({ path: t.path!, label: t.label ?? '' })), title: owner.label }
  return { tabs: [] }
}

function findOwner(nodes: readonly MenuNodeLike[], path: string, canVisit: (p: string) => boolean): MenuNodeLike | undefined {
  for (const n of nodes) {
    if (n.tabs && n.tabs.some((t) => t.path === path && canVisit(path))) return n
    if (n.children) {
      const hit = findOwner(n.children, path, canVisit)
      if (hit) return hit
    }
  }
  return undefined
}

export const MIN_SPIN_MS = 400

/** Spinner that shows at least 400 ms once `loading` turns true. */
export function useMinimumSpin(loading: Ref<boolean | undefined> | (() => boolean | undefined), minimum = MIN_SPIN_MS) {
  const spinning = ref(false)
  let started = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  const cancel = () => {
    if (timer) clearTimeout(timer)
    timer = undefined
  }
  watch(
    loading,
    (on) => {
      cancel()
      if (on) {
        if (!spinning.value) started = Date.now()
        spinning.value = true
      } else if (spinning.value) {
        const left = minimum - (Date.now() - started)
        if (left <= 0) spinning.value = false
        else timer = setTimeout(() => {
          timer = undefined
          spinning.value = false
        }, left)
      }
    },
    { immediate: true },
  )
  try {
    onBeforeUnmount(cancel)
  } catch {
    // used outside a component (tests)
  }
  return { spinning, cancel }
}
