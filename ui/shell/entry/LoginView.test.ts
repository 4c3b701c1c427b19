// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { reactive, ref } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { REMEMBERED_ACCOUNT_KEY } from '../rememberedAccounts'

const api = vi.hoisted(() => ({
  getAuthStatusApi: vi.fn(),
  authStatusConfirmed: vi.fn(() => false),
  loginApi: vi.fn(),
  initialize: vi.fn(),
  showApiError: vi.fn(),
  safeRedirect: vi.fn((_identity: unknown, target?: string) => target ?? '/workbench'),
}))

vi.mock('../deps', () => ({
  authStatusConfirmed: api.authStatusConfirmed,
  getAuthStatusApi: api.getAuthStatusApi,
  loginApi: api.loginApi,
  safeRedirect: api.safeRedirect,
  showApiError: api.showApiError,
  useSessionBootstrap: () => ({ initialize: api.initialize }),
  usePlatformProfile: () => ({
    profile: reactive({ name: '测试平台', registrationOpen: false, icp: '' }),
    contacts: ref([{ label: '电话', value: '400-000' }]),
  }),
}))

import LoginView from './LoginView.vue'

async function mountAt(path: string) {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:any(.*)*', component: { template: '<div />' } }],
  })
  await router.push(path)
  const wrapper = mount(LoginView, {
    global: { plugins: [router], stubs: { LoginFrame: { template: '<div><slot /><slot name="footer" /></div>' } } },
  })
  await flushPromises()
  return { wrapper, router }
}

async function fillAndSubmit(wrapper: Awaited<ReturnType<typeof mountAt>>['wrapper'], user: string, pass: string) {
  await wrapper.find('#login-username').setValue(user)
  await wrapper.find('#login-password').trigger('focus')
  await wrapper.find('#login-password').setValue(pass)
  await wrapper.find('form').trigger('submit')
  await flushPromises()
}

describe('LoginView', () => {
  beforeEach(() => {
    vi.clearAllMocks()
    localStorage.clear()
    api.getAuthStatusApi.mockResolvedValue({ ok: true })
    api.loginApi.mockResolvedValue(undefined)
  })

  it('shows no form while the service is unreachable, and reconnects on request', async () => {
    api.getAuthStatusApi.mockRejectedValueOnce(new Error('down'))
    const { wrapper } = await mountAt('/login')
    expect(wrapper.text()).toContain('暂时无法连接服务，请重试')
    expect(wrapper.text()).toContain('服务暂时无法连接')
    expect(wrapper.find('form').exists()).toBe(false)
    await wrapper.get('button').trigger('click')
    await flushPromises()
    expect(wrapper.find('form').exists()).toBe(true)
    expect(wrapper.text()).toContain('服务连接正常')
  })

  it('shows the form in its first render when the start-up probe has answered already', async () => {
    api.authStatusConfirmed.mockReturnValueOnce(true)
    api.getAuthStatusApi.mockReturnValueOnce(new Promise(() => {}))
    const { wrapper } = await mountAt('/login')
    expect(wrapper.find('form #login-password').exists()).toBe(true)
    expect(wrapper.find('[data-testid="login-connect-box"]').exists()).toBe(false)
    expect(wrapper.text()).toContain('服务连接正常')
  })

  it('checks the user name before the password and shows one message', async () => {
    const { wrapper } = await mountAt('/login')
    await wrapper.find('form').trigger('submit')
    expect(wrapper.get('[role=alert]').text()).toBe('请输入登录账号')
    await wrapper.find('#login-username').setValue('someone')
    await wrapper.find('form').trigger('submit')
    expect(wrapper.get('[role=alert]').text()).toBe('请输入密码')
    expect(api.loginApi).not.toHaveBeenCalled()
  })

  it('sends a user who must change credentials there, even with a redirect', async () => {
    api.initialize.mockResolvedValue({ username: 'op', mustChangeCredentials: true })
    const { wrapper, router } = await mountAt('/login?redirect=/accounts')
    await fillAndSubmit(wrapper, 'op', 'secret')
    expect(api.loginApi).toHaveBeenCalledWith({ username: 'op', password: 'secret', rememberAccount: false })
    expect(api.initialize).toHaveBeenCalledWith({ force: true, loadMenus: false })
    expect(router.currentRoute.value.path).toBe('/change-initial-credentials')
  })

  it('sends a user with a workspace choice to the chooser, keeping the redirect', async () => {
    api.initialize.mockResolvedValue({ username: 'u', hasWorkspaceChoice: true, isSuperAdmin: false })
    const { wrapper, router } = await mountAt('/login?redirect=/tasks')
    await fillAndSubmit(wrapper, 'u', 'secret')
    expect(router.currentRoute.value.fullPath).toBe('/select-workspace?redirect=/tasks')
  })

  it('lands on the vetted redirect otherwise, and remembers the name', async () => {
    api.initialize.mockResolvedValue({ username: 'u', hasWorkspaceChoice: true, isSuperAdmin: true })
    const { wrapper, router } = await mountAt('/login?redirect=/tasks')
    await wrapper.find('input[type=checkbox]').setValue(true)
    await fillAndSubmit(wrapper, 'u', 'secret')
    expect(api.initialize).toHaveBeenLastCalledWith({ loadMenus: true })
    expect(router.currentRoute.value.path).toBe('/tasks')
    expect(JSON.parse(localStorage.getItem(REMEMBERED_ACCOUNT_KEY)!)[0].username).toBe('u')
  })

  it('keeps the form but clears the password after a failed sign-in', async () => {
    const failure = new Error('账号或密码错误')
    api.loginApi.mockRejectedValueOnce(failure)
    const { wrapper } = await mountAt('/login')
    await fillAndSubmit(wrapper, 'u', 'wrong')
    expect(api.showApiError).toHaveBeenCalledWith(failure)
    expect((wrapper.find('#login-username').element as HTMLInputElement).value).toBe('u')
    expect((wrapper.find('#login-password').element as HTMLInputElement).value).toBe('')
  })

  it('offers remembered names, filters them and picks one', async () => {
    localStorage.setItem(
      REMEMBERED_ACCOUNT_KEY,
      JSON.stringify([
        { username: 'AliceW', expires: Date.now() + 60000 },
        { username: 'bob', expires: Date.now() + 60000 },
      ]),
    )
    const { wrapper } = await mountAt('/login')
    const input = wrapper.find('#login-username')
    expect((input.element as HTMLInputElement).value).toBe('AliceW')
    expect((wrapper.find('input[type=checkbox]').element as HTMLInputElement).checked).toBe(true)
    expect(wrapper.find('[role=listbox]').exists()).toBe(false)
    await input.trigger('focus')
    expect(wrapper.findAll('[role=option]').map((o) => o.text())).toEqual(['AliceW', 'bob'])
    await input.setValue('LI')
    expect(wrapper.findAll('[role=option]').map((o) => o.text())).toEqual(['AliceW'])
    await input.trigger('keydown', { key: 'Escape' })
    expect(wrapper.find('[role=listbox]').exists()).toBe(false)
    await input.setValue('')
    await wrapper.findAll('[role=option]')[1].trigger('click')
    expect((input.element as HTMLInputElement).value).toBe('bob')
    expect(wrapper.find('[role=listbox]').exists()).toBe(false)
  })

  it('shows the expired notice and the contacts in the help', async () => {
    const { wrapper } = await mountAt('/login?expired=1')
    expect(wrapper.text()).toContain('登录已失效，请重新登录')
    expect(wrapper.text()).toContain('（电话 400-000）')
    expect(wrapper.text()).not.toContain('没有账号？免费注册')
  })
})
