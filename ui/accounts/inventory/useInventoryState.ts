// The page's stores kept per user: a tab's filters, the hidden columns, the page size, the
// platforms of the store filters and the saved views.
import { computed, ref, shallowRef, watch, type Ref } from 'vue'
import { listAccountViewsApi, saveAccountViewsApi, showApiError, useIdentity, type AccountView } from '@/core'
import { availableColumns, columnOptions, hiddenFor, hiddenStorageKey, parseHidden, toggleHidden, visibleKeys } from './columns'
import { inventoryExtensions } from './extensions'
import {
  cleanFilters,
  filterStorageKey,
  pageSizeStorageKey,
  parseStoredFilters,
  readTabFilters,
  type FlatFilters,
  type TabKey,
} from './tabs'
import { addView, moveView } from './views.logic'

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

/** A tab's filters in local storage: `filters` is the tab-adjusted map; assigning stores it. */
export function useAccountFilters(tab: Ref<TabKey>) {
  const { identity } = useIdentity()
  const key = computed(() => filterStorageKey(identity, tab.value))
  const stored = ref<FlatFilters>({})
  const read = () => (stored.value = parseStoredFilters(storage()?.getItem(key.value)))
  watch(key, read, { immediate: true })
  const write = (map: Record<string, unknown>) => {
    const clean = cleanFilters(map)
    stored.value = clean
    storage()?.setItem(key.value, JSON.stringify(clean))
  }
  const filters = computed<FlatFilters>({
    get: () => readTabFilters(stored.value, tab.value),
    set: (map) => write(map),
  })
  return {
    filters,
    replace: (map: Record<string, unknown>) => write(map),
    reset: () => write({}),
    /** Adopts a link's filters for the tab; answers whether anything was adopted. */
    adopt: (map: FlatFilters | null) => {
      if (!map || !Object.keys(map).length) return false
      write(map)
      return true
    },
  }
}

/** Hidden columns per user and tab. */
export function useInventoryColumns(tab: Ref<TabKey>) {
  const { identity, can } = useIdentity()
  const key = computed(() => hiddenStorageKey(identity, tab.value))
  const hidden = ref<string[]>([])
  watch(key, () => (hidden.value = parseHidden(storage()?.getItem(key.value))), { immediate: true })
  const store = (list: string[]) => {
    hidden.value = list
    storage()?.setItem(key.value, JSON.stringify(list))
  }
  const canCost = computed(() => can('account.cost'))
  const saved = computed<string[]>({
    get: () => visibleKeys(tab.value, canCost.value, hidden.value),
    set: (list) => store(hiddenFor(tab.value, canCost.value, hidden.value, list)),
  })
  return {
    options: computed(() => columnOptions(tab.value, canCost.value)),
    columns: computed(() => {
      const shown = new Set(saved.value)
      return availableColumns(tab.value, canCost.value).filter((c) => shown.has(c.key))
    }),
    saved,
    toggle: (k: string, shown: boolean) => store(toggleHidden(hidden.value, k, shown)),
  }
}

const PAGE_SIZES = [10, 20, 50, 100]
export function usePageSize(tab: Ref<TabKey>) {
  const { identity } = useIdentity()
  const key = computed(() => pageSizeStorageKey(identity, tab.value))
  const size = ref(20)
  watch(
    key,
    () => {
      const n = Number(storage()?.getItem(key.value))
      size.value = PAGE_SIZES.includes(n) ? n : 20
    },
    { immediate: true },
  )
  return {
    size,
    remember: (n: number) => {
      size.value = n
      storage()?.setItem(key.value, String(n))
    },
  }
}

/**
 * The platforms of the store filters (value: the platform code); empty without `platforms.view`.
 * A provider registered with `registerInventoryExtension('platformOptions', …)` wins; otherwise the
 * stores area's platform list is read (loaded with the filters, not with the page).
 */
const storesPlatforms = async () =>
  ((await (await import('@/stores')).listPlatformsApi()).items ?? []).map((p) => ({ id: p.code, name: p.name }))

export function usePlatformOptions() {
  const { can } = useIdentity()
  const list = shallowRef<{ id: string; name: string }[]>([])
  const load = async () => {
    const provider = inventoryExtensions.platformOptions ?? storesPlatforms
    if (!can('platforms.view')) {
      list.value = []
      return
    }
    try {
      list.value = await provider()
    } catch (e) {
      showApiError(e)
    }
  }
  return { platforms: list, load }
}

/** The user's saved views; every change sends the whole list and takes the answer. */
export function useAccountViews(tab: Ref<TabKey>) {
  const views = ref<AccountView[]>([])
  const tabViews = computed(() => views.value.filter((v) => v.tab === tab.value))
  const send = async (next: AccountView[]) => {
    const answer = await saveAccountViewsApi({ views: next })
    views.value = answer.views ?? []
  }
  return {
    views,
    tabViews,
    load: async () => {
      views.value = (await listAccountViewsApi()).views ?? []
    },
    add: async (name: string, filters: FlatFilters, columns?: string[]) => {
      const r = addView(views.value, tab.value, name, filters, columns)
      await send(r.views)
      return r.id
    },
    update: (id: string, changes: Partial<AccountView>) => send(views.value.map((v) => (v.id === id ? { ...v, ...changes } : v))),
    remove: (id: string) => send(views.value.filter((v) => v.id !== id)),
    move: (from: number, to: number) => send(moveView(views.value, tab.value, from, to)),
  }
}
