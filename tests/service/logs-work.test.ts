// Records made by real work, read through the log pages' routes: a store created and signed in,
// a withdrawal task run by the service's own runners against the stand-in marketplace; its steps,
// its exchanges with the task code, the store's session events, and the exchange's sealed cookie
// opened for the super administrator only.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { registerTenant, signInOperator, startService, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'
import { platformUser } from './platform-fixture'
import { createStore, ok, seed, seedAccount, seedProducts, signInStore, until } from './tasks-fixture'

let svc: Service
let market: Market
let op: Client
let dealer: Client
let tenantId: string
let gameId: string

beforeAll(async () => {
  market = await startMarket({
    seed: {
      sellers: [{ platform: 'pangxie', account: 'px_log', password: 'px-pass-1', nickname: '日志店', identity: 'merchant' }],
      games: { pangxie: [{ id: '101', name: '星海远征' }] },
    },
  })
  svc = await startService({
    args: [
      '--platform-requests',
      'direct',
      '--platform-url',
      `pangxie=${market.urls.pangxie}`,
      '--platform-url',
      `panzhi=${market.urls.panzhi}`,
    ],
    env: { ORV_TASK_DELAY_SCALE: '0.05' },
  })
  op = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, op, 'work')
  dealer = boss.client
  tenantId = boss.tenantId
  gameId = (
    await ok(op.post('/games', { name: '日志游戏', code: 'RZYX', vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }))
  ).id
})
afterAll(async () => {
  await svc?.cleanup()
  await market?.stop()
})

// One withdrawal task of one product on a fresh signed-in store.
async function withdrawal() {
  const storeId = await createStore(svc, dealer, { name: `店铺${Math.random().toString(36).slice(2, 7)}` })
  const session = await signInStore(svc, storeId, market, 'px_log')
  const products = await seedProducts(market, 'pangxie', 'px_log', '101', 1)
  const account = seedAccount(svc, tenantId, gameId)
  const listings = seed(svc, {
    listings: [{ tenantId, accountId: account.id, storeId, externalId: products[0].id, externalCode: products[0].code }],
  })
  const { tasks } = seed(svc, {
    tasks: [
      {
        tenantId,
        type: '下架',
        createdBy: 'system',
        stores: [{ storeId, items: [{ accountId: account.id, listingId: listings.listings[0], reason: '手动下架' }] }],
      },
    ],
  })
  return { storeId, session, account, task: tasks[0] }
}

describe('records of real work', () => {
  it('lists a task run, its exchanges and the store session events, and opens the cookie for the super administrator', async () => {
    const { storeId, session, account, task } = await withdrawal()
    await until(
      () => ok(dealer.get(`/platform-tasks/${task.id}`)),
      (d) => d.status === '成功',
    )

    const steps = await until(
      () => ok(op.get(`/system-logs/task-steps?taskCode=${encodeURIComponent(task.code)}&pageSize=100`)),
      (b) => b.items.some((r: any) => r.event === '成功'),
    )
    expect(steps.items.map((r: any) => r.event)).toEqual(expect.arrayContaining(['排队', '执行中', '成功']))
    const step = steps.items.find((r: any) => r.event === '执行中')
    expect(step).toMatchObject({ taskType: '下架', accountNumber: account.number, storeId, tenantId, platform: 'pangxie' })
    expect(typeof step.detail).toBe('object')
    expect((await ok(op.get(`/system-logs/task-steps?code=${account.number}&event=成功`))).total).toBe(1)

    const exchanges = await until(
      () => ok(op.get(`/system-logs/platform-push?taskCode=${encodeURIComponent(task.code)}`)),
      (b) => b.total > 0,
    )
    expect(exchanges.items.every((r: any) => r.operation === 'delist' && r.storeId === storeId)).toBe(true)
    expect(exchanges.items[0]).toMatchObject({ requestHeaders: {}, requestBody: '', responseBody: '' })
    const cookieValue = session.cookieHeader.split(';')[0].split('=')[1]
    expect(JSON.stringify(exchanges)).not.toContain(cookieValue)

    const sessions = await until(
      () => ok(op.get(`/system-logs/store-sessions?storeId=${storeId}`)),
      (b) => b.total > 0,
    )
    expect(sessions.items.map((r: any) => r.event)).toContain('新建店铺')

    const id = exchanges.items[0].id
    const open = await ok(op.get(`/system-logs/platform-push/${id}`))
    expect(open.decryptedFields).toContain('Cookie')
    expect(JSON.stringify(open.requestHeaders.Cookie)).toContain(cookieValue)
    const audit = await ok(op.get(`/system-logs/operations?keyword=${encodeURIComponent(`查看通信日志详情 ${id}`)}`))
    expect(audit.items[0].action).toMatch(new RegExp(`^查看通信日志详情 ${id}（已解密：.*Cookie.*）$`))

    const viewer = (await platformUser(svc, op, ['platform.operation-logs.view'])).client
    const closed = await viewer.get(`/system-logs/platform-push/${id}`)
    expect(closed.body.decryptError).toBe('仅超级管理员可查看解密后的凭据')
    expect(closed.text).not.toContain(cookieValue)
  })
  it('keeps a risk-control refusal in full with both bodies', async () => {
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/off-shelf', kind: 'risk', count: 1 })
    const { task } = await withdrawal()
    const risk = await until(
      () => ok(op.get(`/system-logs/platform-risk?tenantId=${tenantId}`)),
      (b) => b.total > 0,
    )
    expect(risk.items[0]).toMatchObject({ requestBody: '', responseBody: '', platform: 'pangxie', relayed: false, durationMs: 0 })
    const full = await ok(op.get(`/system-logs/platform-risk/${risk.items[0].id}`))
    expect(full.url).toContain('/api/goods/off-shelf')
    expect(full.responseBody).toContain('4290')
    expect(full.requestBody.length).toBeGreaterThan(0)
    const failed = await ok(op.get(`/system-logs/platform-push?taskCode=${encodeURIComponent(task.code)}&result=failure`))
    expect(failed.total).toBeGreaterThan(0)
  })
})
