// @vitest-environment happy-dom
// Registration, initial credentials and no-access pages.
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive, ref } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

const api = vi.hoisted(() => ({
  profile: null as null | Record<string, unknown>,
  contacts: [] as Array<{ label: string; value: string }>,
  identity: {} as Record<string, unknown>,
  load: vi.fn(),
  registerTenantApi: vi.fn(),
  loginApi: vi.fn(),
  initialize: vi.fn(),
  reset: vi.fn(),
  showApiError: vi.fn(),
  toastSuccess: vi.fn(),
  getCurrentIdentityApi: vi.fn(),
  changeInitialCredentialsApi: vi.fn(),
  logoutApi: vi.fn(),
  resetIdentity: vi.fn(),
}))

vi.mock('../deps', async () => {
  const { defineComponent, h } = await import('vue')
  const el = (tag: string) =>
    defineComponent({
      inheritAttrs: false,
      props: { modelValue: null },
      emits: ['update:modelValue'],
      setup:
        (props, { slots, attrs, emit }) =>
        () =>
          tag === 'input'
            ? h('input', {
                ...attrs,
                value: props.modelValue,
                onInput: (e: Event) => emit('update:modelValue', (e.target as HTMLInputElement).value),
              })
            : h(tag, attrs, slots.default?.()),
    })
  return {
    Button: el('button'),
    Input: el('input'),
    Label: el('label'),
    Spinner: el('i'),
    Empty: el('div'),
    EmptyContent: el('div'),
    EmptyDescription: el('p'),
    EmptyHeader: el('div'),
    EmptyMedia: el('div'),
    EmptyTitle: el('h2'),
    usePlatformProfile: () => ({ profile: api.profile, contacts: ref(api.contacts), loaded: ref(false), load: api.load }),
    registerTenantApi: api.registerTenantApi,
    loginApi: api.loginApi,
    useSessionBootstrap: () => ({ initialize: api.initialize, reset: api.reset }),
    safeRedirect: (_i: unknown, target?: string) => target ?? '/workbench',
    defaultLandingPath: () => '/landing',
    showApiError: api.showApiError,
    toast: { success: api.toastSuccess },
    getCurrentIdentityApi: api.getCurrentIdentityApi,
    changeInitialCredentialsApi: api.changeInitialCredentialsApi,
    logoutApi: api.logoutApi,
    resetIdentity: api.resetIdentity,
    runWithToast: async (work: () => Promise<unknown>) => {
      try {
        await work()
      } catch (e) {
        api.showApiError(e)
      }
    },
    isPlatformWorkspace: (i: { workspace?: string }) => i.workspace === 'platform',
    useIdentity: () => ({ identity: api.identity }),
  }
})

import ChangeInitialCredentialsView from './ChangeInitialCredentialsView.vue'
import NoAccessView from './NoAccessView.vue'
import RegisterView from './RegisterView.vue'

async function mountAt(component: object, path: string) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<i />' } }] })
  await router.push(path)
  const stubs = { LoginFrame: { template: '<div><slot /></div>' }, AuthFrame: { template: '<div><slot /></div>' } }
  const wrapper = mount(component, { global: { plugins: [router], stubs } })
  await flushPromises()
  return { wrapper, router }
}

const fill = async (wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper'], values: Record<string, string>) => {
  for (const [id, value] of Object.entries(values)) await wrapper.get(`#${id}`).setValue(value)
}

beforeEach(() => {
  vi.clearAllMocks()
  api.load.mockResolvedValue(undefined)
  api.initialize.mockResolvedValue({ username: 'u' })
})

describe('RegisterView', () => {
  const form = {
    'register-companyName': ' 星河 ',
    'register-contactName': '王五',
    'register-phone': '13800138000',
    'register-username': 'dealer01',
    'register-password': 'long-enough',
    'register-confirmPassword': 'long-enough',
  }

  it('shows only the closure text and contacts while registration is closed', async () => {
    api.profile = reactive({ name: '平台', registrationOpen: false })
    api.contacts = [{ label: '电话', value: '400-1' }]
    const { wrapper } = await mountAt(RegisterView, '/register')
    expect(api.load).toHaveBeenCalledWith(true)
    expect(wrapper.find('form').exists()).toBe(false)
    expect(wrapper.text()).toContain('平台暂未开放注册，请联系平台开通账号')
    expect(wrapper.text()).toContain('电话：400-1')
  })

  it('registers with trimmed values, signs in without remembering and lands', async () => {
    api.profile = reactive({ name: '平台', registrationOpen: true })
    const { wrapper, router } = await mountAt(RegisterView, '/register')
    await fill(wrapper, form)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(api.registerTenantApi).toHaveBeenCalledWith({
      companyName: '星河',
      contactName: '王五',
      phone: '13800138000',
      username: 'dealer01',
      password: 'long-enough',
    })
    expect(api.toastSuccess).toHaveBeenCalledWith('注册成功，正在进入工作台')
    expect(api.loginApi).toHaveBeenCalledWith({ username: 'dealer01', password: 'long-enough', rememberAccount: false })
    expect(router.currentRoute.value.path).toBe('/workbench')
  })

  it('stays on the filled page when the sign-in after registering fails', async () => {
    api.profile = reactive({ name: '平台', registrationOpen: true })
    const failure = new Error('账号或密码错误')
    api.loginApi.mockRejectedValueOnce(failure)
    const { wrapper, router } = await mountAt(RegisterView, '/register')
    await fill(wrapper, form)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(api.showApiError).toHaveBeenCalledWith(failure)
    expect(router.currentRoute.value.path).toBe('/register')
    expect((wrapper.get('#register-username').element as HTMLInputElement).value).toBe('dealer01')
  })
})

describe('ChangeInitialCredentialsView', () => {
  const values = {
    'credentials-username': 'newName',
    'credentials-password': 'strong-pass',
    'credentials-confirmPassword': 'strong-pass',
  }

  it('refuses the initial name, then saves and continues to the chooser with the redirect', async () => {
    api.getCurrentIdentityApi.mockResolvedValue({ username: 'operator' })
    api.initialize.mockResolvedValue({ username: 'newName', hasWorkspaceChoice: true, isSuperAdmin: false })
    const { wrapper, router } = await mountAt(ChangeInitialCredentialsView, '/change-initial-credentials?redirect=/tasks')
    await fill(wrapper, { ...values, 'credentials-username': 'operator' })
    await wrapper.get('form').trigger('submit')
    expect(wrapper.get('[data-testid=credentials-error-username]').text()).toBe('请设置与初始账号不同的新账号')
    expect(api.changeInitialCredentialsApi).not.toHaveBeenCalled()

    await fill(wrapper, values)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(api.changeInitialCredentialsApi).toHaveBeenCalledWith({ username: 'newName', password: 'strong-pass' })
    expect(api.resetIdentity).toHaveBeenCalled()
    expect(api.initialize).toHaveBeenCalledWith({ force: true, loadMenus: false })
    expect(router.currentRoute.value.fullPath).toBe('/select-workspace?redirect=/tasks')
  })

  it('clears both passwords after a refusal, and offers a retry when the identity cannot be read', async () => {
    api.getCurrentIdentityApi.mockResolvedValue({ username: 'operator' })
    api.changeInitialCredentialsApi.mockRejectedValueOnce(new Error('该登录账号已被使用'))
    const { wrapper } = await mountAt(ChangeInitialCredentialsView, '/change-initial-credentials')
    await fill(wrapper, values)
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(api.showApiError).toHaveBeenCalled()
    expect((wrapper.get('#credentials-username').element as HTMLInputElement).value).toBe('newName')
    expect((wrapper.get('#credentials-password').element as HTMLInputElement).value).toBe('')
    expect((wrapper.get('#credentials-confirmPassword').element as HTMLInputElement).value).toBe('')

    api.getCurrentIdentityApi.mockRejectedValueOnce(new Error('x'))
    const second = await mountAt(ChangeInitialCredentialsView, '/change-initial-credentials')
    expect(second.wrapper.find('form').exists()).toBe(false)
    expect(second.wrapper.text()).toContain('重新读取登录身份')
  })
})

describe('NoAccessView', () => {
  it.each([
    [
      { workspace: 'platform', canSwitchWorkspace: true },
      '暂无平台功能权限',
      '当前平台账号尚未获得菜单权限，请联系超级管理员分配平台角色',
      true,
    ],
    [{ workspace: 'tenant' }, '暂无功能访问权限', '当前账号尚未获得页面查看权限，请联系所属租户的管理员分配角色', false],
  ])('explains the empty state for %j', async (identity, title, text, canSwitch) => {
    api.identity = reactive(identity)
    const { wrapper } = await mountAt(NoAccessView, '/no-access')
    expect(wrapper.text()).toContain(title)
    expect(wrapper.text()).toContain(text)
    const labels = wrapper.findAll('button').map((b) => b.text())
    expect(labels).toEqual(canSwitch ? ['重新检查权限', '切换工作空间', '个人资料', '退出登录'] : ['重新检查权限', '个人资料', '退出登录'])
  })

  it('rechecks onto the landing page and signs out to the sign-in page', async () => {
    api.identity = reactive({ workspace: 'tenant' })
    const { wrapper, router } = await mountAt(NoAccessView, '/no-access')
    await wrapper.findAll('button')[0].trigger('click')
    await flushPromises()
    expect(api.initialize).toHaveBeenCalledWith({ force: true })
    expect(router.currentRoute.value.path).toBe('/landing')
    await wrapper.findAll('button').at(-1)!.trigger('click')
    await flushPromises()
    expect(api.logoutApi).toHaveBeenCalled()
    expect(api.reset).toHaveBeenCalled()
    expect(router.currentRoute.value.path).toBe('/login')
  })
})
