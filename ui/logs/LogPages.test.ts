// @vitest-environment happy-dom
// The log tables with canned answers: what the first request carries, the notices and alerts an
// answer brings, the actions by rights and status, and the route's task code.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createMemoryHistory, createRouter } from 'vue-router'
import { defineComponent, h } from 'vue'

const toast = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), warning: vi.fn(), info: vi.fn(), dismiss: vi.fn() }))
vi.mock('vue-sonner', () => ({ toast }))

const api = vi.hoisted(() => ({
  listSlowSqlApi: vi.fn(),
  listOperationLogsApi: vi.fn(),
  retestSlowLogApi: vi.fn(),
  listPushLogsApi: vi.fn(),
  getPushLogOptionsApi: vi.fn(),
  listTrailLogsApi: vi.fn(),
}))
vi.mock('./api', async (original) => ({ ...(await original<typeof import('./api')>()), ...api }))
vi.mock('@/stores', async (original) => ({
  ...(await original<typeof import('@/stores')>()),
  listPlatformsApi: vi.fn().mockResolvedValue({ items: [] }),
}))

import { parseIdentity, useIdentity } from '@/core'
import { FILTER_SEARCH_DELAY, MIN_SPIN_MS, TooltipProvider } from '@/kit'
import PlatformPushLogTable from './PlatformPushLogTable.vue'
import PlatformTrailLogTable from './PlatformTrailLogTable.vue'
import SystemLogTable from './SystemLogTable.vue'
import type { SlowLog } from './types'

vi.setConfig({ testTimeout: 30_000 })

afterEach(() => {
  vi.clearAllMocks()
  vi.useRealTimers()
  useIdentity().reset()
  document.body.innerHTML = ''
})

function operator(permissions: string[]) {
  useIdentity().setIdentity(parseIdentity({ username: 'op', isAdmin: false, roles: [], workspace: 'platform', permissions })!)
}

const slowRow = (id: string, handlingStatus: SlowLog['handlingStatus']): SlowLog => ({
  id,
  createdAt: '2026-01-02T03:04:05.000Z',
  sql: 'SELECT COUNT(*) FROM games',
  durationMs: 250.5,
  result: 'success',
  handlingStatus,
})

const slowPage = (items: SlowLog[], dropped: number) => ({
  items,
  total: items.length,
  enabled: true,
  thresholdMs: 200,
  retentionHours: 168,
  dropped,
})

function within(component: unknown, props: Record<string, unknown> = {}, path = '/') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:rest(.*)*', component: { render: () => null } }],
  })
  void router.push(path)
  const Host = defineComponent({ render: () => h(TooltipProvider, null, () => h(component as never, props)) })
  return { router, mount: async () => (await router.isReady(), mount(Host, { global: { plugins: [router] }, attachTo: document.body })) }
}

const headers = () => Array.from(document.querySelectorAll('th')).map((th) => th.textContent?.trim())
const buttons = () =>
  Array.from(document.querySelectorAll('[data-slot="slow-log-actions"] button')).map((b) => b.getAttribute('aria-label'))

describe('SystemLogTable', () => {
  it('opens slow SQL at "pending" and shows the notice and the dropped alert of the answer', async () => {
    operator(['platform.slow-sql.view'])
    api.listSlowSqlApi.mockResolvedValue(slowPage([slowRow('a', 'pending')], 3))
    const w = await within(SystemLogTable, { kind: 'slow-sql' }).mount()
    await flushPromises()
    expect(api.listSlowSqlApi).toHaveBeenCalledTimes(1)
    expect(api.listSlowSqlApi.mock.calls[0][0]).toEqual({ handlingStatus: 'pending', page: 1, pageSize: 20 })
    expect(document.body.textContent).toContain('记录超过 200 ms 的 SQL，保留 168 小时')
    expect(document.querySelector('[role="alert"]')?.textContent).toContain('本次服务运行中有 3 条慢 SQL因队列已满或保存失败未能记录')
    expect(headers()).not.toContain('操作')
    w.unmount()
  })

  it('offers the actions by status with both keys and toasts a retest after dismissing open toasts', async () => {
    operator(['platform.slow-sql.view', 'platform.slow-sql.manage'])
    api.listSlowSqlApi.mockResolvedValue(slowPage([slowRow('u', 'unsupported')], 0))
    api.retestSlowLogApi.mockResolvedValue({ result: 'passed', durationMs: 12.345, message: '' })
    const w = await within(SystemLogTable, { kind: 'slow-sql' }).mount()
    await flushPromises()
    expect(headers()).toContain('操作')
    expect(document.querySelector('[role="alert"]')).toBeNull()
    expect(buttons()).toEqual(['设为待处理', '再次测试', '删除'])
    ;(document.querySelector('[aria-label="再次测试"]') as HTMLElement).click()
    await flushPromises()
    expect(api.retestSlowLogApi).toHaveBeenCalledWith('slow-sql', 'u')
    expect(toast.dismiss).toHaveBeenCalled()
    expect(toast.success).toHaveBeenCalledWith('复测完成，12.35 ms，未超过阈值，已自动标为已处理')
    expect(api.listSlowSqlApi).toHaveBeenCalledTimes(2)
    w.unmount()
  })
})

describe('task code from the route', () => {
  it('is the first request’s filter, and a new one resets the other filters', async () => {
    operator(['platform.operation-logs.view'])
    api.getPushLogOptionsApi.mockResolvedValue({ tenants: [], stores: [] })
    api.listPushLogsApi.mockResolvedValue({ items: [], total: 0 })
    const page = within(PlatformPushLogTable, {}, '/logs/platform-push?taskCode=T-1')
    const w = await page.mount()
    await flushPromises()
    expect(api.listPushLogsApi.mock.calls[0][0]).toEqual({ taskCode: 'T-1', page: 1, pageSize: 20 })
    const box = document.querySelector('input[aria-label="编号"]') as HTMLInputElement
    box.value = 'A100'
    box.dispatchEvent(new Event('input'))
    box.dispatchEvent(new Event('blur'))
    await new Promise((r) => setTimeout(r, FILTER_SEARCH_DELAY + 50))
    await flushPromises()
    expect(api.listPushLogsApi.mock.lastCall![0]).toEqual({ code: 'A100', taskCode: 'T-1', page: 1, pageSize: 20 })
    await page.router.push('/logs/platform-push?taskCode=T-2')
    await new Promise((r) => setTimeout(r, FILTER_SEARCH_DELAY + 50))
    await flushPromises()
    expect(api.listPushLogsApi.mock.lastCall![0]).toEqual({ taskCode: 'T-2', page: 1, pageSize: 20 })
    w.unmount()
  })

  it('opens a trail page filtered, and the alert shows only for lost records', async () => {
    operator(['platform.operation-logs.view'])
    api.getPushLogOptionsApi.mockRejectedValue(new Error('down'))
    api.listTrailLogsApi.mockResolvedValueOnce({ items: [], total: 0 }).mockResolvedValue({ items: [], total: 0, dropped: 2 })
    const w = await within(PlatformTrailLogTable, { kind: 'inventory-sync' }, '/logs/inventory-sync?taskCode=T-9').mount()
    await flushPromises()
    expect(api.listTrailLogsApi.mock.calls[0][0]).toEqual({ trail: 'inventory-sync', taskCode: 'T-9', page: 1, pageSize: 20 })
    expect((document.querySelector('input[aria-label="任务编号"]') as HTMLInputElement).value).toBe('T-9')
    expect(document.querySelector('[role="alert"]')).toBeNull()
    await new Promise((r) => setTimeout(r, MIN_SPIN_MS + 50))
    ;(document.querySelector('[aria-label="刷新"]') as HTMLElement).click()
    await flushPromises()
    expect(document.querySelector('[role="alert"]')?.textContent).toContain('本次服务运行中有 2 条日志因队列已满或保存失败未能记录')
    w.unmount()
  })

  it('is ignored by the store sessions, which have no task fields', async () => {
    operator(['platform.operation-logs.view'])
    api.getPushLogOptionsApi.mockResolvedValue({ tenants: [], stores: [] })
    api.listTrailLogsApi.mockResolvedValue({ items: [], total: 0 })
    const w = await within(PlatformTrailLogTable, { kind: 'store-sessions' }, '/logs/store-sessions?taskCode=T-9').mount()
    await flushPromises()
    expect(api.listTrailLogsApi.mock.calls[0][0]).toEqual({ trail: 'store-sessions', page: 1, pageSize: 20 })
    w.unmount()
  })
})
