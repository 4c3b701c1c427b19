import { afterEach, describe, expect, it } from 'vitest'
import type { AxiosAdapter } from 'axios'
import { setApiAdapter, setToastSink } from '../api/client'
import { registerCatalogLoader, useCatalog } from './catalog'
import { usePlatformProfile, disposePlatformProfile } from './platformProfile'

let urls: string[] = []
function serve(routes: Record<string, unknown>) {
  urls = []
  const adapter: AxiosAdapter = async (config) => {
    const qs = new URLSearchParams((config.params ?? {}) as any).toString()
    const query = qs ? '?' + qs : ''
    urls.push(`${config.url}${query}`)
    const body = routes[config.url!]
    if (body === undefined) return { data: '{"message":"失败"}', status: 500, statusText: '', headers: {}, config }
    return { data: JSON.stringify(body), status: 200, statusText: '', headers: {}, config }
  }
  setApiAdapter(adapter)
}
afterEach(() => {
  setApiAdapter(null)
  setToastSink(null)
  disposePlatformProfile()
})

describe('useCatalog', () => {
  it('loads only what the identity may read: account.create alone gives games and servers', async () => {
    serve({
      '/auth/me': { username: 'u', isAdmin: false, roles: [], workspace: 'tenant', permissions: ['account.create'] },
      '/games': { items: [{ id: 'g1', name: '原神', enabled: true }] },
      '/game-servers': { items: [] },
    })
    const catalog = useCatalog()
    expect(await catalog.load()).toBe(true)
    expect(urls.sort()).toEqual(['/auth/me', '/game-servers', '/games'])
    expect(catalog.name('games', 'g1')).toBe('原神')
  })

  it('asks for the first 100 dictionary items with deleted ones and reports a failed list', async () => {
    setToastSink(() => {})
    serve({
      '/auth/me': { username: 'u', isAdmin: false, roles: [], workspace: 'tenant', permissions: ['account.view'] },
      '/games': { items: [{ id: 'g1', displayName: '原神', name: 'ys', enabled: true }] },
      '/dictionary-items': { items: [] },
    })
    const catalog = useCatalog()
    expect(await catalog.load()).toBe(false)
    expect(urls).toContain('/dictionary-items?page=1&pageSize=100&includeDeleted=true')
    expect(catalog.data.games).toHaveLength(1)
  })

  it('an area registration replaces a collection loader, and its read keys decide', async () => {
    serve({ '/auth/me': { username: 'u', isAdmin: false, roles: [], workspace: 'tenant', permissions: ['departments.view'] } })
    const asked: string[] = []
    registerCatalogLoader('employees', {
      readKeys: ['departments.view'],
      load: async () => (asked.push('employees'), [{ id: 'e1', displayName: '甲', enabled: true }]),
    })
    registerCatalogLoader('departments', { readKeys: ['employees.view'], load: async () => (asked.push('departments'), []) })
    const catalog = useCatalog()
    expect(await catalog.load()).toBe(true)
    expect(asked).toEqual(['employees'])
    expect(urls).toEqual(['/auth/me'])
    expect(catalog.name('employees', 'e1')).toBe('甲')
  })

  it('names and options', () => {
    const catalog = useCatalog()
    catalog.data.employees = [
      { id: 'e1', displayName: '', name: '', label: '甲', enabled: true },
      { id: 'e2', name: '乙', enabled: false },
      { id: 'e3', enabled: true },
    ]
    expect(catalog.name('employees', 'e1')).toBe('甲')
    expect(catalog.name('employees', 'e2')).toBe('乙')
    expect(catalog.name('employees', 'zz')).toBe('zz')
    expect(catalog.name('employees', '')).toBe('—')
    expect(catalog.options('employees')).toEqual([
      { value: 'e1', label: '甲' },
      { value: 'e3', label: 'e3' },
    ])
  })
})

describe('platform profile', () => {
  it('keeps the product name for an empty name, lists non-empty contacts, shares one request', async () => {
    serve({ '/public/platform-profile': { name: '', email: 'a@b.c', hours: '9-18', registrationOpen: true } })
    const store = usePlatformProfile()
    const a = store.load()
    expect(store.load()).toBe(a)
    await a
    expect(urls).toEqual(['/public/platform-profile'])
    expect(store.profile.name).toBe('Orvane号商工作台')
    expect(store.contacts.value.map((c) => c.label)).toEqual(['邮箱', '服务时间'])
    expect(store.loaded.value).toBe(true)
  })

  it('after a failure the next load asks again, silently', async () => {
    const toasts: string[] = []
    setToastSink((t) => toasts.push(t))
    serve({})
    const store = usePlatformProfile()
    await store.load()
    await store.load()
    expect(urls).toHaveLength(2)
    expect(toasts).toEqual([])
    expect(store.profile.name).toBe('Orvane号商工作台')
  })
})
