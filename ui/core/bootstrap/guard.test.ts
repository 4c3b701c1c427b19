// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import type { AxiosAdapter } from 'axios'
import { resetToastMemory, setApiAdapter, setToastSink } from '../api/client'
import { resetIdentity } from '../identity/useIdentity'
import { resetMenuRoutes } from '../nav/menus'
import { staticRoutes } from '../nav/routes'
import { createAuthExpiredHandler, installNavigationGuard } from './guard'
import { disposeSessionBootstrap, setAppRouter, useSessionBootstrap } from './session'

type Reply = { status: number; body?: unknown } | 'offline'
let replies: Record<string, Reply>
let requests: string[]
let toasts: string[]

const adapter: AxiosAdapter = async (config) => {
  const key = `${config.method} ${config.url}`
  requests.push(key)
  const reply = replies[key] ?? { status: 404, body: { code: 'NOT_FOUND', message: '不存在' } }
  if (reply === 'offline') throw new Error('network down')
  return { data: reply.body === undefined ? '' : JSON.stringify(reply.body), status: reply.status, statusText: '', headers: {}, config }
}

const me = (extra: Record<string, unknown>) => ({ status: 200, body: { username: 'u', isAdmin: false, roles: [], ...extra } })
const workspaces = (...kinds: string[]) => ({
  status: 200,
  body: { items: kinds.map((workspace) => ({ workspace, tenantId: '', tenantName: '', roleName: '', label: '', mode: 'normal' })) },
})

let router: Router

beforeEach(() => {
  requests = []
  toasts = []
  replies = {}
  setApiAdapter(adapter)
  setToastSink((text) => toasts.push(text))
  resetToastMemory()
  resetIdentity()
  resetMenuRoutes()
  disposeSessionBootstrap()
  router = createRouter({ history: createMemoryHistory(), routes: staticRoutes() })
  setAppRouter(router)
  installNavigationGuard(router, useSessionBootstrap())
})
afterEach(() => {
  setApiAdapter(null)
  setToastSink(null)
})

const here = () => router.currentRoute.value.fullPath

describe('navigation guard', { timeout: 30000 }, () => {
  it('opening / with a platform identity lands on /tenants', async () => {
    replies['get /auth/me'] = me({ workspace: 'platform', permissions: ['platform.tenants.view'] })
    await router.push('/')
    expect(here()).toBe('/tenants')
  })

  it('a deep link to a menu page is re-resolved once the menus exist, with its query', async () => {
    replies['get /auth/me'] = me({ workspace: 'tenant', permissions: ['account.view'] })
    await router.push('/accounts?tab=sold')
    expect(here()).toBe('/accounts?tab=sold')
    expect(router.currentRoute.value.name).toBe('menu:tenant.accounts')
  })

  it('a page the identity may not visit leads to the landing page or /no-access', async () => {
    replies['get /auth/me'] = me({ workspace: 'tenant', permissions: ['account.view'] })
    await router.push('/auto-pricing')
    expect(here()).toBe('/accounts')
    await router.push('/settings/company')
    expect(here()).toBe('/no-access')
  })

  it('401 at start: to the workspace chooser with a platform workspace, else to sign-in without a toast', async () => {
    replies['get /auth/me'] = { status: 401, body: { code: 'UNAUTHORIZED', message: '未登录' } }
    replies['get /auth/workspaces'] = workspaces('platform', 'tenant')
    await router.push('/accounts')
    expect(here()).toBe('/select-workspace?redirect=/accounts')

    replies['get /auth/workspaces'] = { status: 401 }
    await router.push('/tasks')
    expect(here()).toBe('/login?redirect=/tasks')
    expect(toasts).toEqual([])
  })

  it('an outage at start leaves the page to the offline screen (phase error)', async () => {
    replies['get /auth/me'] = 'offline'
    await router.push('/accounts')
    expect(useSessionBootstrap().phase).toBe('error')
    expect(router.currentRoute.value.name).toBe('unmatched')
    replies['get /auth/me'] = me({ workspace: 'tenant', permissions: ['account.view'] })
    await router.replace({ path: '/accounts', force: true })
    expect(router.currentRoute.value.name).toBe('menu:tenant.accounts')
  })

  it('initial credentials: forced to change, and sent on when not needed', async () => {
    replies['get /auth/me'] = me({ workspace: 'tenant', permissions: ['account.view'], mustChangeCredentials: true })
    await router.push('/accounts')
    expect(here()).toBe('/change-initial-credentials?redirect=/accounts')

    useSessionBootstrap().reset()
    replies['get /auth/me'] = me({ workspace: 'tenant', permissions: ['account.view'] })
    await router.push('/change-initial-credentials')
    expect(here()).toBe('/accounts')
  })

  it('the legacy /games?section= link is rewritten keeping the rest of the query', async () => {
    replies['get /auth/me'] = me({ isSuperAdmin: true })
    await router.push('/games?section=game-servers&q=1')
    expect(here()).toBe('/game-servers?q=1')
  })
})

describe('auth-expired', { timeout: 30000 }, () => {
  it('two events in a row produce one redirect to sign-in with the expired notice', async () => {
    replies['get /auth/me'] = me({ workspace: 'tenant', permissions: ['account.view'] })
    await router.push('/accounts')
    replies['get /auth/workspaces'] = workspaces('tenant')
    const handle = createAuthExpiredHandler(router, useSessionBootstrap())
    const first = handle()
    const second = handle()
    expect(second).toBe(first)
    await first
    expect(here()).toBe('/login?redirect=/accounts&expired=1')
    expect(requests.filter((r) => r === 'get /auth/workspaces')).toHaveLength(1)
  })
})
