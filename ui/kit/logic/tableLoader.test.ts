import { describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { useTableLoader } from './tableLoader'
import type { PagedResult, TablePage } from './table'

vi.mock('../lib/bridge', () => ({ kitShowApiError: vi.fn() }))
import { kitShowApiError } from '../lib/bridge'

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

async function flush() {
  for (let i = 0; i < 5; i++) {
    await nextTick()
    await Promise.resolve()
  }
}

function setup(api: (req: any) => Promise<PagedResult>, server = true, pageIndex = 0) {
  const models = {
    params: ref<Record<string, unknown>>({}),
    page: ref<TablePage>({ pageIndex, pageSize: 20 }),
    loading: ref(false),
    error: ref(false),
  }
  const scope = effectScope()
  const loader = scope.run(() => useTableLoader({ api, pagination: true, paginationMode: server ? 'server' : 'client' }, models))!
  return { models, loader, scope }
}

describe('useTableLoader', () => {
  it('adds page and pageSize in server paging and keeps rows', async () => {
    const api = vi.fn(async () => ({ items: [{ id: 1 }], total: 1 }))
    const { loader, models } = setup(api)
    await flush()
    expect(api).toHaveBeenCalledWith({ page: 1, pageSize: 20 })
    expect(loader.rows.value).toEqual([{ id: 1 }])
    expect(loader.total.value).toBe(1)
    expect(models.loading.value).toBe(false)
  })

  it.each([[-1], [Number.NaN], [undefined]])('refuses an invalid total %s', async (total) => {
    vi.mocked(kitShowApiError).mockClear()
    const { loader, models } = setup(async () => ({ items: [{ id: 1 }], total: total as number }))
    await flush()
    expect(models.error.value).toBe(true)
    expect(loader.rows.value).toEqual([])
    expect((vi.mocked(kitShowApiError).mock.calls[0][0] as Error).message).toBe('服务端分页接口必须返回有效 total')
  })

  it('moves past-the-end pages to the last page and fetches it', async () => {
    const api = vi.fn(async (req: any) => ({ items: req.page === 3 ? [] : [{ id: req.page }], total: 45 - (req.page === 3 ? 6 : 0) }))
    const { models, loader } = setup(api, true, 2)
    await flush()
    expect(api.mock.calls.map((c) => c[0].page)).toEqual([3, 2])
    expect(models.page.value.pageIndex).toBe(1)
    expect(loader.rows.value).toEqual([{ id: 2 }])
  })

  it('a params change returns to page 1 and fetches once; stale answers are dropped', async () => {
    const answers: ReturnType<typeof deferred<PagedResult>>[] = []
    const api = vi.fn((_req: any) => {
      const d = deferred<PagedResult>()
      answers.push(d)
      return d.promise
    })
    const { models, loader } = setup(api, true, 2)
    await flush()
    models.params.value = { q: 'a' }
    await flush()
    models.params.value = { q: 'ab' }
    await flush()
    expect(api).toHaveBeenCalledTimes(3)
    expect(api.mock.calls[2][0]).toEqual({ q: 'ab', page: 1, pageSize: 20 })
    answers[2].resolve({ items: [{ id: 'new' }], total: 1 })
    answers[1].resolve({ items: [{ id: 'old' }], total: 1 })
    await flush()
    expect(loader.rows.value).toEqual([{ id: 'new' }])
    expect(models.page.value.pageIndex).toBe(0)
  })

  it('client paging: params change does not fetch; no api only clears loading', async () => {
    const api = vi.fn(async () => ({ items: [{ id: 1 }, { id: 2 }] }))
    const { models, loader } = setup(api, false)
    await flush()
    expect(loader.total.value).toBe(2)
    models.params.value = { q: 'x' }
    await flush()
    expect(api).toHaveBeenCalledTimes(1)
  })
})
