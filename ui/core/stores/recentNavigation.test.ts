// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { defineComponent, h, nextTick } from 'vue'
import { mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import type { AxiosAdapter } from 'axios'
import { loadTransport, setApiAdapter, setToastSink } from '../api/client'
import { useIdentity } from '../identity/useIdentity'
import { installMenuRoutes, resetMenuRoutes } from '../nav/menus'
import { staticRoutes } from '../nav/routes'
import { useRecentNavigation } from './recentNavigation'

type Pending = { method: string; body: string | undefined; resolve: (paths: string[]) => void }
let pending: Pending[]
let router: Router
const tenantA = {
  username: 'a',
  userId: 'u1',
  isAdmin: false,
  roles: [],
  workspace: 'tenant' as const,
  tenantId: 't1',
  permissions: ['account.view', 'dashboard.view'],
}

beforeEach(async () => {
  pending = []
  const adapter: AxiosAdapter = (config) =>
    new Promise((done) => {
      // the landing page's own calls (the workbench starts its figures early) are not under test
      if (!config.url?.includes('/navigation/recent')) return done({ data: '{}', status: 200, statusText: '', headers: {}, config })
      pending.push({
        method: config.method!,
        body: config.data as string | undefined,
        resolve: (paths) => done({ data: JSON.stringify({ paths, limit: 8 }), status: 200, statusText: '', headers: {}, config }),
      })
    })
  setApiAdapter(adapter)
  setToastSink(() => {})
  await loadTransport() // the tests count ticks from the first request on
  router = createRouter({ history: createMemoryHistory(), routes: staticRoutes() })
  useIdentity().setIdentity(tenantA)
  installMenuRoutes(router, tenantA)
  await router.push('/workbench')
})
afterEach(() => {
  setApiAdapter(null)
  setToastSink(null)
  resetMenuRoutes()
  useIdentity().reset()
})

const settle = async () => {
  for (let i = 0; i < 10; i += 1) await nextTick()
}

function mountRecent() {
  let api!: ReturnType<typeof useRecentNavigation>
  mount(defineComponent({ setup: () => ((api = useRecentNavigation((p) => p !== '/tasks')), () => h('div')) }), {
    global: { plugins: [router] },
  })
  return api
}

describe('recent navigation', { timeout: 30000 }, () => {
  it('records visits one after another and shows only visible menu pages', async () => {
    const recent = mountRecent()
    await settle()
    expect(pending.map((p) => [p.method, p.body])).toEqual([['post', '{"path":"/workbench"}']])
    await router.push('/accounts')
    await router.push('/tasks')
    await settle()
    expect(pending).toHaveLength(1)
    pending[0].resolve(['/workbench', '/gone', '/tasks'])
    await settle()
    expect(pending.map((p) => [p.method, p.body])).toEqual([
      ['post', '{"path":"/workbench"}'],
      ['post', '{"path":"/accounts"}'],
    ])
    expect(recent.links.value).toEqual(['/workbench'])
    pending[1].resolve(['/accounts', '/workbench'])
    await settle()
    expect(pending[2].method).toBe('get')
    await router.push('/settings/profile')
    pending[2].resolve(['/accounts', '/workbench'])
    await settle()
    expect(pending).toHaveLength(3)
    expect(recent.links.value).toEqual(['/accounts', '/workbench'])
  })

  it('a tenant switch empties the list at once and drops the old answers', async () => {
    const recent = mountRecent()
    await settle()
    useIdentity().setIdentity({ ...tenantA, tenantId: 't2' })
    await settle()
    expect(recent.loaded.value).toBe(false)
    pending[0].resolve(['/accounts'])
    await settle()
    expect(recent.links.value).toEqual([])
    expect(pending).toHaveLength(2)
    pending[1].resolve(['/workbench'])
    await settle()
    expect(recent.links.value).toEqual(['/workbench'])
  })
})
