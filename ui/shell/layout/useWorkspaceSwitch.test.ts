// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, reactive, ref } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

const api = vi.hoisted(() => ({
  identity: null as null | Record<string, unknown>,
  listWorkspacesApi: vi.fn(),
  switchTenantApi: vi.fn(),
  logoutApi: vi.fn(),
  resetIdentity: vi.fn(),
  initialize: vi.fn(),
  reset: vi.fn(),
  showApiError: vi.fn(),
  confirm: vi.fn(),
  pendingKey: Symbol('pagePending'),
}))

vi.mock('../deps', () => ({
  defaultLandingPath: (identity: { workspace: string }) => (identity.workspace === 'platform' ? '/tenants' : '/workbench'),
  dialog: { confirm: api.confirm },
  listWorkspacesApi: api.listWorkspacesApi,
  pagePendingKey: api.pendingKey,
  resetIdentity: api.resetIdentity,
  useSessionBootstrap: () => ({ initialize: api.initialize, reset: api.reset }),
  showApiError: api.showApiError,
  switchTenantApi: api.switchTenantApi,
  useIdentity: () => ({ identity: api.identity }),
  isPlatformWorkspace: (identity: { workspace: string }) => identity.workspace === 'platform',
  logoutApi: api.logoutApi,
}))

import { useWorkspaceSwitch } from './useWorkspaceSwitch'

const options = [
  { workspace: 'platform', tenantId: '', tenantName: '', roleName: '运营', label: '', mode: '' },
  { workspace: 'tenant', tenantId: 'a', tenantName: '甲', roleName: '管理员', label: '', mode: '' },
  { workspace: 'tenant', tenantId: 'b', tenantName: '乙', roleName: '员工', label: '', mode: '' },
]

async function setup(pending = ref(0)) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:any(.*)*', component: { template: '<div />' } }],
  })
  await router.push('/accounts')
  let state!: ReturnType<typeof useWorkspaceSwitch>
  mount(
    defineComponent({
      setup() {
        state = useWorkspaceSwitch()
        return () => h('div')
      },
    }),
    { global: { plugins: [router], provide: { [api.pendingKey as symbol]: pending } } },
  )
  await flushPromises()
  return { state, router }
}

describe('useWorkspaceSwitch', () => {
  beforeEach(() => {
    vi.clearAllMocks()
    api.identity = reactive({ username: 'op', workspace: 'tenant', tenantId: 'a', canSwitchWorkspace: true })
    api.listWorkspacesApi.mockResolvedValue({ items: options })
    api.confirm.mockImplementation((o: { onConfirm: () => unknown }) => o.onConfirm())
    api.initialize.mockResolvedValue({ workspace: 'platform' })
  })

  it('lists the other tenants and the platform option', async () => {
    const { state } = await setup()
    expect(state.tenants.value.map((t) => t.tenantId)).toEqual(['b'])
    expect(state.platform.value?.roleName).toBe('运营')
  })

  it('asks, switches and lands on the new landing page', async () => {
    const { state, router } = await setup()
    state.switchTenant('')
    await flushPromises()
    expect(api.confirm).toHaveBeenCalledWith(
      expect.objectContaining({ title: '返回平台后台？', confirmText: '返回平台', cancelText: '取消' }),
    )
    expect(api.switchTenantApi).toHaveBeenCalledWith({ tenantId: '' })
    expect(api.initialize).toHaveBeenCalledWith({ force: true })
    expect(router.currentRoute.value.path).toBe('/tenants')
  })

  it('signs out everywhere and shows the sign-in page when the switch fails', async () => {
    api.switchTenantApi.mockRejectedValue(new Error('无权进入'))
    const { state, router } = await setup()
    state.switchTenant('b')
    await flushPromises()
    expect(api.confirm.mock.calls[0][0].title).toBe('进入租户工作台？')
    expect(api.showApiError).toHaveBeenCalledTimes(1)
    expect(api.logoutApi).toHaveBeenCalled()
    expect(api.resetIdentity).toHaveBeenCalled()
    expect(api.reset).toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/login')
  })

  it('refuses to switch while a dialog of the layout is saving', async () => {
    const pending = ref(1)
    const { state } = await setup(pending)
    expect(state.blocked.value).toBe(true)
    state.switchTenant('b')
    expect(api.confirm).not.toHaveBeenCalled()
  })

  it('drops a late listing after the workspace changed, and lists nothing without the right', async () => {
    let answer!: (v: unknown) => void
    api.listWorkspacesApi.mockReturnValueOnce(new Promise((r) => (answer = r)))
    const { state } = await setup()
    api.identity!.tenantId = 'b'
    await flushPromises()
    answer({ items: [options[1]] })
    await flushPromises()
    expect(state.tenants.value.map((t) => t.tenantId)).toEqual(['a'])

    api.identity!.canSwitchWorkspace = false
    await flushPromises()
    expect(state.tenants.value).toEqual([])
    expect(api.listWorkspacesApi).toHaveBeenCalledTimes(2)
  })
})
