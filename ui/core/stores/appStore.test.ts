// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, ref } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { AxiosAdapter } from 'axios'
import { Channel, invoke } from '../host/bridge'
import { loadTransport, setApiAdapter } from '../api/client'
import { useIdentity } from '../identity/useIdentity'
import { applyWindowMode, createAppStore } from './appStore'

type Call = { cmd: string; args: any }
let calls: Call[]
let refuse: Set<string>
let callbacks: Map<number, (data: any) => void>

beforeEach(async () => {
  await loadTransport() // the tests count ticks from the first request on
  calls = []
  refuse = new Set()
  callbacks = new Map()
  let next = 1
  Object.assign(globalThis, {
    isDesktopHost: true,
    __HOST_OS_INTERNALS__: { platform: 'windows' },
    __HOST_INTERNALS__: {
      invoke: async (cmd: string, args: any) => {
        calls.push({ cmd, args })
        if (refuse.has(cmd)) throw `Command ${cmd} not allowed by ACL`
        return null
      },
      transformCallback: (fn: (data: any) => void) => {
        const id = next++
        callbacks.set(id, fn)
        return id
      },
      unregisterCallback: (id: number) => callbacks.delete(id),
    },
  })
})
afterEach(() => {
  for (const key of ['isDesktopHost', '__HOST_OS_INTERNALS__', '__HOST_INTERNALS__']) delete (globalThis as any)[key]
  setApiAdapter(null)
  useIdentity().reset()
  vi.useRealTimers()
})

const flush = async () => {
  for (let i = 0; i < 20; i += 1) await Promise.resolve()
}

async function startRouter() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { render: () => null } }] })
  await router.push('/login')
  return router
}

describe('window modes', () => {
  it('sizes the sign-in window, then the work window, and shows the window once', async () => {
    const router = await startRouter()
    const signIn = ref(true)
    const stop = applyWindowMode(router, signIn)
    await flush()
    expect(calls.map((c) => c.cmd.replace('plugin:window|', ''))).toEqual([
      'unmaximize',
      'set_min_size',
      'set_size',
      'set_resizable',
      'set_maximizable',
      'center',
      'show',
    ])
    expect(calls[2].args).toEqual({ label: 'main', value: { Logical: { width: 800, height: 600 } } })
    calls = []
    signIn.value = false
    await nextTick()
    await flush()
    expect(calls.map((c) => c.cmd.replace('plugin:window|', ''))).toEqual(['set_resizable', 'set_maximizable', 'set_min_size', 'maximize'])
    expect(calls[2].args.value).toEqual({ Logical: { width: 1152, height: 720 } })
    stop()
  })

  it('a refused command ends the sequence and the window is still shown', async () => {
    refuse.add('plugin:window|set_min_size')
    const router = await startRouter()
    applyWindowMode(router, () => true)
    await flush()
    expect(calls.map((c) => c.cmd)).toEqual(['plugin:window|unmaximize', 'plugin:window|set_min_size', 'plugin:window|show'])
  })

  it('shows the window after 3 s when the first sizing never ends', async () => {
    vi.useFakeTimers()
    ;(globalThis as any).__HOST_INTERNALS__.invoke = (cmd: string) => {
      calls.push({ cmd, args: null })
      return cmd === 'plugin:window|show' ? Promise.resolve() : new Promise(() => {})
    }
    const router = await startRouter()
    applyWindowMode(router, () => true)
    await vi.advanceTimersByTimeAsync(2999)
    expect(calls.some((c) => c.cmd === 'plugin:window|show')).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(calls.filter((c) => c.cmd === 'plugin:window|show')).toHaveLength(1)
  })
})

describe('bridge channel', () => {
  it('delivers messages in index order and unregisters after the end marker', async () => {
    const got: unknown[] = []
    const channel = new Channel<string>((m) => got.push(m))
    await invoke('plugin:updater|download_and_install', { rid: 1, onEvent: channel })
    expect(JSON.parse(JSON.stringify(calls[0].args)).onEvent).toBe(`__CHANNEL__:${channel.id}`)
    const deliver = callbacks.get(channel.id)!
    deliver({ message: 'b', index: 1 })
    deliver({ end: true, index: 3 })
    deliver({ message: 'a', index: 0 })
    expect(got).toEqual(['a', 'b'])
    deliver({ message: 'c', index: 2 })
    expect(got).toEqual(['a', 'b', 'c'])
    expect(callbacks.has(channel.id)).toBe(false)
  })
})

describe('app store', () => {
  it('marks the body, polls the agent while answers succeed, and stops after a failure', async () => {
    vi.useFakeTimers()
    const urls: string[] = []
    let fail = false
    const adapter: AxiosAdapter = async (config) => {
      urls.push(config.url!)
      if (fail) return { data: '{}', status: 500, statusText: '', headers: {}, config }
      return { data: JSON.stringify({ agent: null, required: true }), status: 200, statusText: '', headers: {}, config }
    }
    setApiAdapter(adapter)
    const { setIdentity } = useIdentity()
    setIdentity({ username: 'a', isAdmin: false, roles: [], workspace: 'tenant', permissions: ['account.view'] })
    const store = createAppStore()
    expect(document.body.getAttribute('data-platform')).toBe('windows')
    expect(document.body.classList.contains('group/platform')).toBe(true)
    await vi.advanceTimersByTimeAsync(20000)
    expect(urls).toEqual([])

    setIdentity({ username: 'a', isAdmin: false, roles: [], workspace: 'tenant', permissions: ['platforms.view'] })
    await vi.advanceTimersByTimeAsync(0)
    expect(urls).toEqual(['/agents/current'])
    expect(store.agentStatus.value).toEqual({ agent: null, required: true })
    await vi.advanceTimersByTimeAsync(10000)
    expect(urls).toHaveLength(2)
    fail = true
    await vi.advanceTimersByTimeAsync(10000)
    expect(urls).toHaveLength(3)
    await vi.advanceTimersByTimeAsync(30000)
    expect(urls).toHaveLength(3)

    fail = false
    setIdentity({ username: 'a', isAdmin: false, roles: [], workspace: 'platform', permissions: ['platform.catalog.view'] })
    await vi.advanceTimersByTimeAsync(0)
    expect(urls.at(-1)).toBe('/saas/platform-agent')
    store.stop()
  })
})
