// @vitest-environment happy-dom
// The trading-platforms page with canned channel answers: a failed switch shows the stored state
// again, and a user without the manage key sees badges and no buttons.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))

const api = vi.hoisted(() => ({
  listChannelsApi: vi.fn(),
  listSyncAccountsApi: vi.fn(),
  updateChannelApi: vi.fn(),
}))
vi.mock('@/stores', async (original) => ({ ...(await original<typeof import('@/stores')>()), ...api }))

import { parseIdentity, registerConfirmService, useIdentity, type ConfirmOptions } from '@/core'
import PlatformsView from './PlatformsView.vue'

vi.setConfig({ testTimeout: 30_000 })

afterEach(() => {
  vi.clearAllMocks()
  useIdentity().reset()
  registerConfirmService(null)
  document.body.innerHTML = ''
})

function signIn(permissions: string[]) {
  useIdentity().setIdentity(parseIdentity({ username: 'ops', isAdmin: false, roles: [], workspace: 'platform', permissions })!)
}

const channels = [
  { id: 'pangxie', code: 'pangxie', name: '螃蟹', iconUrl: '', loginUrl: 'javascript:alert(1)', enabled: true },
  { id: 'panzhi', code: 'panzhi', name: '盼之', iconUrl: '', loginUrl: '', enabled: false },
  { id: 'other', code: 'other', name: '其他', iconUrl: '', loginUrl: 'https://other.example/login', enabled: true },
]
const account = {
  id: 'sa1',
  channelCode: 'pangxie',
  accountType: 'merchant',
  notes: '',
  loginAccountMasked: 'abc****yz',
  credentialBound: true,
  externalUserId: '',
  enabled: true,
  connectionStatus: 'expired',
}

describe('PlatformsView', () => {
  it('shows the stored state again after a failed switch, and reloads', async () => {
    signIn(['platform.channels.view', 'platform.channels.manage'])
    api.listChannelsApi.mockResolvedValue({ items: channels })
    api.listSyncAccountsApi.mockResolvedValue({ items: [account] })
    api.updateChannelApi.mockRejectedValue(new Error('失败'))
    // every question is answered yes
    const asked: ConfirmOptions[] = []
    registerConfirmService({
      confirm: (options) => {
        asked.push(options)
        void options.onConfirm?.()
        return { close: () => {} }
      },
    })
    const w = mount(PlatformsView, { attachTo: document.body })
    await flushPromises()
    const toggle = () => w.get('[aria-label="螃蟹启用状态"]')
    expect(toggle().attributes('data-state')).toBe('checked')
    await toggle().trigger('click')
    await flushPromises()
    expect(asked.map((o) => o.title)).toEqual(['禁用螃蟹？'])
    expect(api.updateChannelApi).toHaveBeenCalledWith('pangxie', { enabled: false })
    expect(api.listChannelsApi).toHaveBeenCalledTimes(2)
    expect(toggle().attributes('data-state')).toBe('checked')
    // a platform address other than http(s) is not a link
    expect(w.findAll('a').map((a) => a.attributes('href'))).toEqual(['https://other.example/login'])
    expect(w.get('[data-testid="sync-account-pangxie"]').text()).toContain('登录已失效')
    w.unmount()
  })

  it('shows badges and no buttons without the manage key', async () => {
    signIn(['platform.channels.view'])
    api.listChannelsApi.mockResolvedValue({ items: channels })
    api.listSyncAccountsApi.mockResolvedValue({ items: [account] })
    const w = mount(PlatformsView, { attachTo: document.body })
    await flushPromises()
    expect(w.find('[role="switch"]').exists()).toBe(false)
    expect(w.findAll('button').filter((b) => /设置|修改|删除/.test(b.text() + (b.attributes('aria-label') ?? '')))).toEqual([])
    expect(w.get('tbody').text()).toContain('已启用')
    expect(w.get('tbody').text()).toContain('已禁用')
    expect(w.get('[data-testid="sync-account-pangxie"]').text()).toContain('abc****yz')
    expect(w.get('[data-testid="sync-account-panzhi"]').text()).toBe('未设置')
    expect(w.get('tbody').text()).toContain('不支持')
    w.unmount()
  })
})
