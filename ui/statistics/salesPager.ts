// The sales detail's paging: every load raises a request counter, and an answer, an error or the
// end of loading is applied only while the counter is unchanged, so a late page is dropped.
import { computed, reactive } from 'vue'
import type { SaleRow, StatisticsSales } from './types'

export interface SalesPagerState {
  rows: SaleRow[]
  total: number
  page: number
  pageSize: number
  answered: boolean
  loading: boolean
  error: boolean
}

export function createSalesPager(fetchPage: (page: number) => Promise<StatisticsSales>, onError: (error: unknown) => void = () => {}) {
  const state = reactive<SalesPagerState>({ rows: [], total: 0, page: 1, pageSize: 50, answered: false, loading: false, error: false })
  let counter = 0

  async function load(page: number) {
    const mine = ++counter
    state.loading = true
    state.error = false
    try {
      const answer = await fetchPage(page)
      if (mine !== counter) return
      state.rows = answer.rows ?? []
      state.total = answer.total ?? 0
      state.page = answer.page ?? page
      state.pageSize = answer.pageSize || state.pageSize
      state.answered = true
    } catch (error) {
      if (mine !== counter) return
      state.error = true
      onError(error)
    } finally {
      if (mine === counter) state.loading = false
    }
  }

  /** Forgets the data and any request in flight. */
  function reset() {
    counter += 1
    Object.assign(state, { rows: [], total: 0, page: 1, answered: false, loading: false, error: false })
  }

  const pages = computed(() => Math.max(1, Math.ceil(state.total / (state.pageSize || 1))))
  return { state, pages, load, reset }
}
