import { describe, expect, it } from 'vitest'
import { failureText, startSyncs, syncBlocker } from './sync'

const store = (id: string, extra: Record<string, unknown> = {}) =>
  ({
    id,
    storeName: `店${id}`,
    notes: '',
    channelName: '螃蟹',
    externalUserId: '',
    enabled: true,
    channelEnabled: true,
    connectionStatus: 'verified',
    syncStatus: '',
    ...extra,
  }) as any

describe('starting synchronisations', () => {
  it('starts one store after another in list order and collects the refusals', async () => {
    const calls: string[] = []
    let running = 0
    const out = await startSyncs([store('1'), store('2'), store('3')], async (id) => {
      calls.push(id)
      running++
      expect(running).toBe(1)
      await new Promise((r) => setTimeout(r, 5))
      running--
      if (id === '2') throw { message: '每个店铺 20 分钟内只能同步一次，请 5 分钟后再试' }
      return { code: `T-${id}` }
    })
    expect(calls).toEqual(['1', '2', '3'])
    expect(out.started.map((s) => s.code)).toEqual(['T-1', 'T-3'])
    expect(failureText(out.failed)).toEqual({
      title: '1 个店铺未能发起同步',
      description: '店2：每个店铺 20 分钟内只能同步一次，请 5 分钟后再试',
    })
  })

  it('names what keeps a store from being chosen', () => {
    expect([
      syncBlocker(store('1')),
      syncBlocker(store('1', { channelEnabled: false })),
      syncBlocker(store('1', { enabled: false })),
      syncBlocker(store('1', { connectionStatus: 'expired' })),
      syncBlocker(store('1', { connectionStatus: 'unverified' })),
      syncBlocker(store('1', { syncStatus: '执行中' })),
    ]).toEqual(['', '平台已停用', '店铺已停用', '登录已失效', '未登录', '同步中'])
  })
})
