// The business-data half of the dialog: 250 ms after the last key stroke the service is asked;
// an older query's answer never replaces a newer one.
import { ref, watch, type Ref } from 'vue'
import { saasGroups, searchApi, searchSaasApi, type SearchGroup } from './searchApi'

export const SEARCH_DELAY_MS = 250

export function useGlobalSearch(query: Ref<string>, platform: () => boolean) {
  const groups = ref<SearchGroup[]>([])
  const loading = ref(false)
  const failed = ref(false)
  let generation = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  let controller: AbortController | undefined

  async function run(q: string) {
    const mine = ++generation
    controller?.abort()
    controller = new AbortController()
    loading.value = true
    failed.value = false
    try {
      const answer = platform() ? saasGroups(await searchSaasApi(q, controller.signal)) : (await searchApi(q, controller.signal)).groups
      if (mine !== generation) return
      groups.value = answer
    } catch {
      if (mine !== generation) return
      groups.value = []
      failed.value = true
    } finally {
      if (mine === generation) loading.value = false
    }
  }

  function schedule() {
    if (timer) clearTimeout(timer)
    const q = query.value.trim()
    if (!q) {
      generation++
      controller?.abort()
      groups.value = []
      loading.value = false
      failed.value = false
      return
    }
    loading.value = true
    timer = setTimeout(() => void run(q), SEARCH_DELAY_MS)
  }

  watch(query, schedule)

  function retry() {
    const q = query.value.trim()
    if (q) void run(q)
  }

  function stop() {
    if (timer) clearTimeout(timer)
    generation++
    controller?.abort()
  }

  return { groups, loading, failed, retry, stop }
}
