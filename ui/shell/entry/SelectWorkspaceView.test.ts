// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

const api = vi.hoisted(() => ({
  listWorkspacesApi: vi.fn(),
  switchTenantApi: vi.fn(),
  initialize: vi.fn(),
  showApiError: vi.fn(),
}))

vi.mock('../deps', () => ({
  Button: defineComponent({
    props: { disabled: Boolean },
    setup:
      (props, { slots, attrs }) =>
      () =>
        h('button', { ...attrs, disabled: props.disabled }, slots.default?.()),
  }),
  Spinner: defineComponent({ setup: () => () => h('span', 'spinner') }),
  listWorkspacesApi: api.listWorkspacesApi,
  switchTenantApi: api.switchTenantApi,
  logoutApi: vi.fn(),
  resetIdentity: vi.fn(),
  runWithToast: vi.fn(),
  safeRedirect: (_identity: unknown, target?: string) => target ?? '/landing',
  showApiError: api.showApiError,
  useSessionBootstrap: () => ({ initialize: api.initialize, reset: vi.fn() }),
}))

import SelectWorkspaceView from './SelectWorkspaceView.vue'

const platform = { workspace: 'platform', tenantId: '', tenantName: '', roleName: '超级管理员', label: '平台', mode: '' }
const tenantA = { workspace: 'tenant', tenantId: 'a', tenantName: '甲公司', roleName: '', label: '管理员', mode: 'normal' }
const tenantB = { ...tenantA, tenantId: 'b', tenantName: '乙公司', mode: 'maintenance' }

async function mountView(path = '/select-workspace') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:any(.*)*', component: { template: '<div />' } }],
  })
  await router.push(path)
  const wrapper = mount(SelectWorkspaceView, {
    global: { plugins: [router], stubs: { AuthFrame: { template: '<div><slot /></div>' } } },
  })
  await flushPromises()
  return { wrapper, router }
}

describe('SelectWorkspaceView', () => {
  beforeEach(() => {
    vi.clearAllMocks()
    api.initialize.mockResolvedValue({ username: 'u' })
    api.switchTenantApi.mockResolvedValue(undefined)
  })

  it('enters a lone tenant workspace at once without telling the service', async () => {
    api.listWorkspacesApi.mockResolvedValue({ items: [tenantA, tenantB] })
    const { router } = await mountView('/select-workspace?redirect=/accounts')
    expect(api.switchTenantApi).not.toHaveBeenCalled()
    expect(api.initialize).toHaveBeenCalledWith({ force: true })
    expect(router.currentRoute.value.path).toBe('/accounts')
  })

  it('shows cards and switches the session when a platform workspace is offered', async () => {
    api.listWorkspacesApi.mockResolvedValue({ items: [platform, tenantA] })
    const { wrapper, router } = await mountView()
    const cards = wrapper.findAll('[data-testid=workspace-card]')
    expect(cards.map((c) => c.text())).toEqual([
      expect.stringContaining('平台后台超级管理员进入平台后台'),
      expect.stringContaining('租户工作台甲公司管理员进入租户工作台'),
    ])
    await cards[1].get('button').trigger('click')
    await flushPromises()
    expect(api.switchTenantApi).toHaveBeenCalledWith({ tenantId: 'a' })
    expect(router.currentRoute.value.path).toBe('/landing')
  })

  it('reloads the list after a failed entry instead of retrying it', async () => {
    api.listWorkspacesApi.mockResolvedValue({ items: [platform] })
    api.switchTenantApi.mockRejectedValue(new Error('refused'))
    const { wrapper } = await mountView()
    expect(api.switchTenantApi).toHaveBeenCalledTimes(1)
    expect(api.showApiError).toHaveBeenCalledTimes(1)
    expect(api.listWorkspacesApi).toHaveBeenCalledTimes(2)
    expect(wrapper.findAll('[data-testid=workspace-card]')).toHaveLength(1)
  })

  it('offers a retry when the list cannot be read, and says when nothing is left', async () => {
    api.listWorkspacesApi.mockRejectedValueOnce(new Error('x')).mockResolvedValueOnce({ items: [tenantB] })
    const { wrapper } = await mountView()
    const retry = wrapper.findAll('button').find((b) => b.text() === '重新读取工作空间')!
    await retry.trigger('click')
    await flushPromises()
    expect(wrapper.text()).toContain('暂无可用工作空间')
  })
})
