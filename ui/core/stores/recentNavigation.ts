// The recently opened pages (kept by the service per user and workspace) and the
// inventory's saved views.
import { computed, getCurrentInstance, nextTick, onBeforeUnmount, ref, watch } from 'vue'
import { useRoute } from 'vue-router'
import { apiClient, showApiError, type ApiRequestOptions } from '../api/client'
import { useIdentity } from '../identity/useIdentity'
import { normalizeLegacyPath, pageTitles } from '../nav/menus'

export interface RecentNavigation {
  paths: string[]
  limit: number
}

export interface AccountView {
  id: string
  name: string
  tab: string
  filters: Record<string, string>
  columns?: string[]
}

export function listRecentNavigationApi(options?: ApiRequestOptions): Promise<RecentNavigation> {
  return apiClient.get('/navigation/recent', { ...options, ignoreToast: true })
}

export function recordRecentNavigationApi(body: { path: string }, options?: ApiRequestOptions): Promise<RecentNavigation> {
  return apiClient.post('/navigation/recent', { path: body.path }, { ...options, ignoreToast: true })
}

export function listAccountViewsApi(options?: ApiRequestOptions): Promise<{ views: AccountView[] }> {
  return apiClient.get('/navigation/account-views', options)
}

export function saveAccountViewsApi(body: { views: AccountView[] }, options?: ApiRequestOptions): Promise<{ views: AccountView[] }> {
  return apiClient.put('/navigation/account-views', { views: body.views }, options)
}

/** Bumping it makes every recent-navigation state reload. */
export const recentNavigationSignal = ref(0)

export function useRecentNavigation(filter: (path: string) => boolean = () => true) {
  const route = useRoute()
  const { identity } = useIdentity()
  const paths = ref<string[]>([])
  const limit = ref(8)
  const failed = ref(false)
  const loaded = ref(false)
  let generation = 0
  let queue: Promise<void> = Promise.resolve()
  let lastKey: string | null = null

  const identityKey = () =>
    JSON.stringify([identity.userId || identity.username, identity.actorId ?? '', identity.workspace ?? '', identity.tenantId ?? ''])

  const links = computed(() => paths.value.filter((p) => !!pageTitles.value[p] && filter(p)))

  const enqueue = (path: string | null): Promise<void> => {
    const mine = generation
    const run = async () => {
      if (mine !== generation || !identity.username) return
      try {
        const answer = path !== null && filter(path) ? await recordRecentNavigationApi({ path }) : await listRecentNavigationApi()
        if (mine !== generation) return
        paths.value = Array.isArray(answer?.paths) ? answer.paths.filter((p) => typeof p === 'string') : []
        if (typeof answer?.limit === 'number') limit.value = answer.limit
        failed.value = false
        loaded.value = true
      } catch (error) {
        if (mine !== generation) return
        failed.value = true
        showApiError(error)
      }
    }
    queue = queue.then(run, run)
    return queue
  }

  const onChange = () => {
    const key = identityKey()
    if (key !== lastKey) {
      lastKey = key
      generation += 1
      queue = Promise.resolve()
      paths.value = []
      loaded.value = false
      failed.value = false
    }
    if (route.meta?.settings === true) return
    void enqueue(normalizeLegacyPath(route.path))
  }

  const stopKey = watch([identityKey, () => route.path], onChange, { flush: 'post' })
  void nextTick(onChange)
  const stopSignal = watch(recentNavigationSignal, () => void enqueue(null))

  const refresh = () => enqueue(null)

  if (getCurrentInstance()) {
    onBeforeUnmount(() => {
      generation += 1
      stopKey()
      stopSignal()
    })
  }

  return { links, limit, failed, loaded, refresh, paths }
}
