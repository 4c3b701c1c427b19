import { Comment, Fragment, Text, reactive, watch, type VNode } from 'vue'

export const SIDEBAR_STORAGE_KEY = '__sidebar_collapsed_state'
export const AS_CHILD_ERROR = 'Primitive asChild 需要且仅需要一个根节点'

export interface SidebarCollapsedState {
  leading: boolean
  trailing: boolean
}

function load(): SidebarCollapsedState {
  const state = { leading: false, trailing: false }
  try {
    const raw = globalThis.localStorage?.getItem(SIDEBAR_STORAGE_KEY)
    if (raw) {
      const parsed = JSON.parse(raw)
      if (parsed && typeof parsed === 'object') {
        state.leading = parsed.leading === true
        state.trailing = parsed.trailing === true
      }
    }
  } catch {
    // unreadable state: start expanded
  }
  return state
}

let shared: SidebarCollapsedState | undefined

/** One collapse state for the whole interface, kept in local storage. */
export function useSidebar() {
  if (!shared) {
    shared = reactive(load())
    watch(
      () => ({ ...shared! }),
      (v) => {
        try {
          globalThis.localStorage?.setItem(SIDEBAR_STORAGE_KEY, JSON.stringify(v))
        } catch {
          // storage unavailable
        }
      },
      { deep: true },
    )
  }
  const collapsed = shared
  return {
    collapsed,
    toggleSidebar: (side: 'leading' | 'trailing' = 'leading') => {
      collapsed[side] = !collapsed[side]
    },
  }
}

/** Padding a panel leaves for the content: 14 rem expanded, 3.5 rem collapsed to icons, 0 off-canvas. */
export function sidebarPadding(present: boolean, collapsed: boolean, collapsible: 'icon' | 'offcanvas'): string {
  if (!present) return '0rem'
  if (!collapsed) return '14rem'
  return collapsible === 'icon' ? '3.5rem' : '0rem'
}

function flatten(nodes: VNode[] | undefined, out: VNode[] = []): VNode[] {
  for (const n of nodes ?? []) {
    if (n.type === Fragment && Array.isArray(n.children)) flatten(n.children as VNode[], out)
    else out.push(n)
  }
  return out
}

/** The single element child of an `asChild` slot; comments and blank text are ignored. */
export function singleChild(nodes: VNode[] | undefined): VNode {
  const kids = flatten(nodes).filter((n) => n.type !== Comment && !(n.type === Text && String(n.children ?? '').trim() === ''))
  if (kids.length !== 1 || kids[0].type === Text) throw new Error(AS_CHILD_ERROR)
  return kids[0]
}
