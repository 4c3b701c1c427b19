import { computed, getCurrentInstance, onBeforeUnmount, ref, shallowRef, toRaw, watch, type Ref } from 'vue'
import { INVALID_TOTAL_MESSAGE, isValidTotal, lastPageIndex, type PagedResult, type TablePage } from './table'
import { kitShowApiError } from '../lib/bridge'
import { usePageActivity } from '../lib/pageActivity'
import { deepEqual } from './equal'

export interface TableLoaderProps<T> {
  api?: ((request: Record<string, unknown>) => Promise<PagedResult<T>>) | null
  requestKey?: unknown
  pagination?: boolean
  paginationMode?: 'client' | 'server'
}

export interface TableLoaderModels {
  params: Ref<Record<string, unknown> | undefined>
  page: Ref<TablePage>
  loading: Ref<boolean>
  error: Ref<boolean>
}

export interface TableLoaderCallbacks<T> {
  loaded?: (result: PagedResult<T>) => void
  failed?: (error: unknown) => void
}

/** A plain deep copy read through reactive proxies (so reading it tracks every nested value). */
export function plainCopy<T>(value: T): T {
  if (Array.isArray(value)) return value.map((v) => plainCopy(v)) as T
  if (value && typeof value === 'object' && Object.getPrototypeOf(toRaw(value)) === Object.prototype) {
    const out: Record<string, unknown> = {}
    for (const k of Object.keys(value)) out[k] = plainCopy((value as Record<string, unknown>)[k])
    return out as T
  }
  return value
}
const clone = plainCopy

/**
 * Loads server rows for the data table (also used alone by the task centre). Overlapping requests
 * are ordered by a generation counter: only the latest may change rows, total, loading or error.
 */
export function useTableLoader<T = Record<string, unknown>>(
  props: TableLoaderProps<T> | (() => TableLoaderProps<T>),
  models: TableLoaderModels,
  callbacks: TableLoaderCallbacks<T> = {},
) {
  const read = typeof props === 'function' ? props : () => props
  const rows = shallowRef<T[]>([])
  const total = ref(0)
  let generation = 0
  let alive = true
  const active = usePageActivity()
  let ownsLoading = false

  const serverPaging = computed(() => read().pagination !== false && read().paginationMode === 'server')

  function request(): Record<string, unknown> {
    const req: Record<string, unknown> = { ...clone(models.params.value ?? {}) }
    if (serverPaging.value) {
      req.page = models.page.value.pageIndex + 1
      req.pageSize = models.page.value.pageSize
    }
    return req
  }

  function stop() {
    if (ownsLoading) {
      models.loading.value = false
      ownsLoading = false
    }
  }

  async function reload(): Promise<void> {
    const api = read().api
    if (!api || !alive || !active.value) {
      stop()
      return
    }
    const mine = ++generation
    models.loading.value = true
    ownsLoading = true
    models.error.value = false
    try {
      const result = await api(request())
      if (mine !== generation || !alive) return
      const server = serverPaging.value
      const items = Array.isArray(result?.items) ? result.items : []
      if (server && !isValidTotal(result?.total)) throw new Error(INVALID_TOTAL_MESSAGE)
      const count = server ? (result.total as number) : isValidTotal(result?.total) ? (result.total as number) : items.length
      if (server) {
        const last = lastPageIndex(count, models.page.value.pageSize)
        if (models.page.value.pageIndex > last) {
          // Past the end: go to the last page; the page change makes the next request.
          models.page.value = { ...models.page.value, pageIndex: last }
          return
        }
      }
      rows.value = items
      total.value = count
      callbacks.loaded?.(result)
      finish(mine)
    } catch (error) {
      if (mine !== generation || !alive) return
      rows.value = []
      total.value = 0
      models.error.value = true
      kitShowApiError(error)
      callbacks.failed?.(error)
      finish(mine)
    }
  }

  function finish(mine: number) {
    if (mine === generation) {
      models.loading.value = false
      ownsLoading = false
    }
  }

  // What makes a request due: api, requestKey, the server-paging flag; params and page only in server paging.
  const trigger = computed(() => {
    const p = read()
    const server = serverPaging.value
    return {
      api: p.api,
      requestKey: p.requestKey,
      server,
      params: server ? clone(models.params.value ?? {}) : null,
      page: server ? { ...models.page.value } : null,
    }
  })

  let lastParams = clone(models.params.value ?? {})
  let lastPageSize = models.page.value.pageSize

  // A change of params (deep) returns to the first page, and drops a pending server answer.
  watch(
    () => clone(models.params.value ?? {}),
    (next) => {
      if (deepEqual(next, lastParams)) return
      lastParams = next
      if (serverPaging.value && read().api) generation++
      if (models.page.value.pageIndex !== 0) models.page.value = { ...models.page.value, pageIndex: 0 }
    },
    { deep: true },
  )
  watch(
    () => models.page.value.pageSize,
    (size) => {
      if (size === lastPageSize) return
      lastPageSize = size
      if (models.page.value.pageIndex !== 0) models.page.value = { ...models.page.value, pageIndex: 0 }
    },
  )

  watch(
    trigger,
    (next, prev) => {
      if (prev && deepEqual(next, prev)) return
      generation++
      void reload()
    },
    { deep: true, flush: 'post' },
  )

  let shownBefore = false
  watch(active, (isActive) => {
    if (!isActive) {
      generation++
      stop()
      models.loading.value = false
    } else if (shownBefore) {
      rows.value = []
      void reload()
    }
    shownBefore = true
  })
  shownBefore = true

  void reload()

  if (getCurrentInstance()) {
    onBeforeUnmount(() => {
      alive = false
      generation++
    })
  }

  return {
    rows,
    total,
    reload,
    dispose: () => {
      alive = false
      generation++
    },
  }
}
