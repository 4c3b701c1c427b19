// @vitest-environment happy-dom
// The directory dialog's polls, the enable dialog's field and the snapshot detail's selection,
// with the area's service calls answering canned records.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn(), warning: vi.fn() } }))

const api = vi.hoisted(() => ({
  listPlatformGamesApi: vi.fn(),
  listGameConfigsApi: vi.fn(),
  getPanzhiMatchesApi: vi.fn(),
  runPlatformGameActionApi: vi.fn(),
  getGameConfigApi: vi.fn(),
  runGameConfigActionApi: vi.fn(),
}))
vi.mock('./api', async (original) => ({ ...(await original<typeof import('./api')>()), ...api }))

import PlatformGamesDialog from './PlatformGamesDialog.vue'
import PlatformGameEnableDialog from './PlatformGameEnableDialog.vue'
import GameConfigDetailDialog from './GameConfigDetailDialog.vue'
import type { PlatformGame } from './api'

vi.setConfig({ testTimeout: 30_000 })

afterEach(() => {
  vi.useRealTimers()
  vi.clearAllMocks()
  document.body.innerHTML = ''
})

const list = (syncing: boolean) => ({ items: [], total: 0, syncing, sync: { pangxie: {} }, counts: { enabled: 0, adapted: 0 } })
const configs = (syncing: boolean) => ({ items: [], syncing, sync: {} })

describe('PlatformGamesDialog polls', () => {
  it('reloads the table every 3 s and the configuration list every 5 s only while a sync runs', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    api.listPlatformGamesApi.mockResolvedValueOnce(list(true)).mockResolvedValue(list(false))
    api.listGameConfigsApi.mockResolvedValueOnce(configs(true)).mockResolvedValue(configs(false))
    const w = mount(PlatformGamesDialog, { props: { visible: true }, attachTo: document.body })
    await vi.advanceTimersByTimeAsync(0)
    expect(api.listPlatformGamesApi).toHaveBeenCalledTimes(1)
    expect(api.listGameConfigsApi).toHaveBeenCalledTimes(1)
    expect(document.body.textContent).toContain('正在同步')

    await vi.advanceTimersByTimeAsync(3000)
    expect(api.listPlatformGamesApi).toHaveBeenCalledTimes(2)
    await vi.advanceTimersByTimeAsync(2000)
    expect(api.listGameConfigsApi).toHaveBeenCalledTimes(2)
    // neither answer says syncing any more
    await vi.advanceTimersByTimeAsync(20_000)
    expect(api.listPlatformGamesApi).toHaveBeenCalledTimes(2)
    expect(api.listGameConfigsApi).toHaveBeenCalledTimes(2)
    expect(document.body.textContent).toContain('尚未同步')
    w.unmount()
  })

  it('stops both polls when the dialog closes', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
    api.listPlatformGamesApi.mockResolvedValue(list(true))
    api.listGameConfigsApi.mockResolvedValue(configs(true))
    const w = mount(PlatformGamesDialog, { props: { visible: true }, attachTo: document.body })
    await vi.advanceTimersByTimeAsync(0)
    expect(api.listPlatformGamesApi).toHaveBeenCalledTimes(1)
    await w.setProps({ visible: false })
    await vi.advanceTimersByTimeAsync(20_000)
    expect(api.listPlatformGamesApi).toHaveBeenCalledTimes(1)
    expect(api.listGameConfigsApi).toHaveBeenCalledTimes(1)
    w.unmount()
  })
})

const game: PlatformGame = {
  id: 'pg1',
  name: '原神',
  iconUrl: '',
  platformGameId: '1001',
  opened: true,
  batchImport: true,
  templateUrl: '',
  templateUpdatedAt: '',
  panzhiGameId: '55',
  panzhiGameName: '',
  status: 'disabled',
  gameId: '',
  gameName: '',
  error: '',
}
const idField = () => document.body.querySelector<HTMLInputElement>('#panzhi-game-id')!
const buttonNamed = (text: string) => [...document.body.querySelectorAll('button')].find((b) => b.textContent?.trim() === text)!

describe('PlatformGameEnableDialog', () => {
  it.each([
    ['enable', '77'],
    ['panzhi', '55'],
  ] as const)('in mode %s starts with %s when the first match is exact', async (mode, expected) => {
    api.getPanzhiMatchesApi.mockResolvedValue({ items: [{ id: '77', name: '原神', exact: true }], ready: true })
    const w = mount(PlatformGameEnableDialog, { props: { visible: true, game, mode }, attachTo: document.body })
    await flushPromises()
    expect(idField().value).toBe(expected)
    expect(document.body.textContent).toContain('原神 · 77')
    w.unmount()
  })

  it('refuses letters without asking the service and sends an empty id', async () => {
    api.getPanzhiMatchesApi.mockResolvedValue({ items: [], ready: false })
    api.runPlatformGameActionApi.mockResolvedValue({ ...game, status: 'enabled' })
    const w = mount(PlatformGameEnableDialog, {
      props: { visible: true, game: { ...game, panzhiGameId: '' }, mode: 'enable' },
      attachTo: document.body,
    })
    await flushPromises()
    expect(document.body.textContent).toContain('盼之游戏列表尚未同步，可手动填写或留空')
    idField().value = '12a'
    idField().dispatchEvent(new Event('input'))
    buttonNamed('确认启用').click()
    await flushPromises()
    expect(document.body.textContent).toContain('盼之游戏 ID 只能是数字')
    expect(api.runPlatformGameActionApi).not.toHaveBeenCalled()

    idField().value = '  '
    idField().dispatchEvent(new Event('input'))
    buttonNamed('确认启用').click()
    await flushPromises()
    expect(api.runPlatformGameActionApi).toHaveBeenCalledWith('pg1', 'enable', { panzhiGameId: '' })
    expect(w.emitted('saved')?.[0]).toEqual([{ ...game, status: 'enabled' }])
    w.unmount()
  })
})

describe('GameConfigDetailDialog', () => {
  it('selects all pending changes, sends only their ids and shows the answer', async () => {
    const change = (id: string, status: string) => ({
      id,
      kind: 'field-added',
      fieldKey: `f${id}`,
      fieldLabel: `字段${id}`,
      before: '',
      after: `字段${id}`,
      status,
      result: '',
      detectedAt: '2026-01-01T00:00:00Z',
      resolvedAt: '',
    })
    const snapshot = (changes: object[]) => ({
      gameName: '原神',
      state: {
        capturedAt: '2026-01-01T00:00:00Z',
        platformGameId: '1001',
        error: '',
        snapshot: { fields: [], servers: [], shots: [] },
        changes,
      },
    })
    api.getGameConfigApi.mockResolvedValue(
      snapshot([change('1', 'applied'), change('2', 'pending'), change('3', 'ignored'), change('4', 'pending')]),
    )
    api.runGameConfigActionApi.mockResolvedValue(
      snapshot([change('1', 'applied'), change('2', 'applied'), change('3', 'ignored'), change('4', 'applied')]),
    )
    const w = mount(GameConfigDetailDialog, { props: { visible: true, gameId: 'g1', platform: 'pangxie' }, attachTo: document.body })
    await flushPromises()
    const rows = () => [...document.body.querySelectorAll('[data-testid="config-change"]')]
    // pending first, newest first within each part
    expect(rows().map((r) => r.getAttribute('data-status'))).toEqual(['pending', 'pending', 'ignored', 'applied'])
    expect(rows().filter((r) => r.querySelector('[role="checkbox"]')).length).toBe(2)
    document.body.querySelector<HTMLElement>('[aria-label="全选待确认变化"]')!.click()
    await flushPromises()
    buttonNamed('导入所选').click()
    await flushPromises()
    expect(api.runGameConfigActionApi).toHaveBeenCalledWith('g1', 'pangxie', 'apply', ['4', '2'])
    expect(rows().filter((r) => r.querySelector('[role="checkbox"]')).length).toBe(0)
    expect(w.emitted('changed')).toHaveLength(1)
    w.unmount()
  })
})
