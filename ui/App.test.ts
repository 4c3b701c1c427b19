// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest'
import { createApp, nextTick } from 'vue'
import { createMemoryHistory } from 'vue-router'
import type { AxiosAdapter } from 'axios'
import App from './App.vue'
import { setApiAdapter, setToastSink } from '@/core/api/client'
import { startInterface } from '@/core/bootstrap/startup'
import { registerViews } from '@/core/nav/viewRegistry'

afterEach(() => {
  setApiAdapter(null)
  setToastSink(null)
})

const until = async (check: () => boolean, ms = 15000) => {
  const end = Date.now() + ms
  while (!check()) {
    if (Date.now() > end) throw new Error('timed out')
    await new Promise((r) => setTimeout(r, 50))
    await nextTick()
  }
}

describe('App', () => {
  it('shows the offline screen while the service is down, retries every 3 s and comes back by itself', { timeout: 30000 }, async () => {
    registerViews({ layout: () => import('@/core/components/FallbackLayout.vue') })
    let online = false
    const meCalls: number[] = []
    const adapter: AxiosAdapter = async (config) => {
      if (config.url === '/auth/me') meCalls.push(Date.now())
      if (!online) throw new Error('down')
      const body =
        config.url === '/auth/me'
          ? { username: 'u', isAdmin: false, roles: [], workspace: 'tenant', permissions: ['account.view'] }
          : { name: '测试平台' }
      return { data: JSON.stringify(body), status: 200, statusText: '', headers: {}, config }
    }
    setApiAdapter(adapter)
    setToastSink(() => {})
    document.body.innerHTML = '<div id="app"></div>'
    const app = createApp(App)
    const router = startInterface(app, createMemoryHistory())
    await router.push('/accounts')
    app.mount('#app')
    const text = () => document.body.textContent ?? ''
    await until(() => text().includes('暂时无法连接Orvane号商工作台，服务恢复后自动重新连接'))
    expect(text()).toContain('重新加载工作台')
    const before = meCalls.length
    await until(() => meCalls.length > before, 10000)
    const gap = meCalls[meCalls.length - 1] - meCalls[meCalls.length - 2]
    expect(gap).toBeGreaterThanOrEqual(2900)
    online = true
    await until(() => text().includes('库存管理'), 20000)
    expect(text()).not.toContain('暂时无法连接')
    expect(router.currentRoute.value.name).toBe('menu:tenant.accounts')
    app.unmount()
  })
})
