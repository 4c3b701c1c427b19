// Task items running on the platform work queue with the service's own runners
// against the stand-in marketplace: a withdrawal the platform completes later,
// transient failures and their retries, business and risk-control refusals, an
// expired store session, the store's interval between two changes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { registerTenant, signInOperator, startService, sqlText, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'
import { createStore, itemRows, ok, seed, seedAccount, seedProducts, signInStore, sleep, sql, stepEvents, until } from './tasks-fixture'

let svc: Service
let market: Market
let dealer: Client
let tenantId: string
let gameId: string

// The engine's delays (30 s back-off, 30 s re-query, 10 min risk pause) shortened twentyfold.
const SCALE = 0.05

beforeAll(async () => {
  market = await startMarket({
    seed: {
      sellers: [
        { platform: 'pangxie', account: 'px_a', password: 'px-pass-1', nickname: '螃蟹一号', identity: 'merchant' },
        { platform: 'pangxie', account: 'px_b', password: 'px-pass-2', nickname: '螃蟹二号', identity: 'merchant' },
      ],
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
    env: { ORV_TASK_DELAY_SCALE: String(SCALE) },
  })
  const operator = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, operator)
  dealer = boss.client
  tenantId = boss.tenantId
  gameId = (
    await ok(
      operator.post('/games', {
        name: '任务执行游戏',
        code: 'RWZX',
        vendor: '',
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      }),
    )
  ).id
})

afterAll(async () => {
  await svc?.cleanup()
  await market?.stop()
})

// One withdrawal task of `n` products of the seller on a fresh store.
async function withdrawal(n: number, opts: { seller?: string; intervalSeconds?: number; beforeTask?: () => Promise<unknown> } = {}) {
  const seller = opts.seller ?? 'px_a'
  const storeId = await createStore(svc, dealer, {
    name: `店铺${Math.random().toString(36).slice(2, 7)}`,
    intervalSeconds: opts.intervalSeconds,
    market,
    seller,
  })
  const products = await seedProducts(market, 'pangxie', seller, '101', n)
  const accounts = products.map(() => seedAccount(svc, tenantId, gameId))
  const seeded = seed(svc, {
    listings: products.map((p, i) => ({ tenantId, accountId: accounts[i].id, storeId, externalId: p.id, externalCode: p.code })),
  })
  await opts.beforeTask?.()
  const { tasks } = seed(svc, {
    tasks: [
      {
        tenantId,
        type: '下架',
        createdBy: 'system',
        stores: [{ storeId, items: accounts.map((a, i) => ({ accountId: a.id, listingId: seeded.listings[i], reason: '手动下架' })) }],
      },
    ],
  })
  return { storeId, products, accounts, listings: seeded.listings, task: tasks[0] }
}

const detail = (id: string) => ok(dealer.get(`/platform-tasks/${id}`))

describe('task items on the service’s own runners', () => {
  it('passes a withdrawal the platform completes later through 等待平台 to 成功 and withdraws the listing', async () => {
    await market.call('PUT', '/settings', { platform: 'pangxie', delistDelaySeconds: 2 })
    try {
      const w = await withdrawal(1)
      // the task's own status follows its item's (on PostgreSQL it was once seen a step behind)
      const waiting = await until(
        () => detail(w.task.id),
        (d) => d.items[0]?.status === '等待平台' && d.status === '等待平台',
      )
      expect(waiting.nextRunAt).toBeTruthy()
      expect(waiting.items[0].message).toBe('平台处理中')
      const done = await until(
        () => detail(w.task.id),
        (d) => d.status === '成功',
      )
      expect(done.items[0]).toMatchObject({ status: '成功', externalId: w.products[0].id })
      expect(done.items[0].listing).toMatchObject({ syncStatus: '已下架' })
      expect(done.items[0].listing.withdrawnAt).toBeTruthy()
      expect(sql(svc, `SELECT reason FROM account_listings WHERE id = ${sqlText(w.listings[0])}`)).toBe('手动下架')
      // re-queried until the platform finished: 等待平台 and 回查 alternate before 成功
      const events = stepEvents(svc, w.task.code, w.accounts[0].number)
      expect(events.slice(0, 4)).toEqual(['排队', '执行中', '等待平台', '回查'])
      expect(events.at(-1)).toBe('成功')
      expect(events.slice(4, -1).every((e, i) => e === (i % 2 ? '回查' : '等待平台'))).toBe(true)
      const counters = (await market.call('GET', '/counters')).body.pangxie.byProduct[w.products[0].id]
      expect(counters.delist).toBe(1)
    } finally {
      await market.call('PUT', '/settings', { platform: 'pangxie', delistDelaySeconds: 0 })
    }
  })

  it('records two transient failures with their exchanges and then succeeds', async () => {
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/off-shelf', kind: 'status', status: 502, count: 2 })
    const w = await withdrawal(1)
    const done = await until(
      () => detail(w.task.id),
      (d) => d.status !== '排队' && d.status !== '执行中',
      30_000,
    )
    expect(done.status).toBe('成功')
    const failures = done.items[0].failures
    expect(failures).toHaveLength(2)
    expect(failures.map((f: any) => f.attempt)).toEqual([1, 2])
    for (const f of failures) {
      expect(f).toMatchObject({ step: '下架商品', httpStatus: 502, request: 'POST /api/goods/off-shelf' })
      expect(f.message).toContain('HTTP 502')
      expect(f.response).toBe('服务器内部错误')
    }
    // each failed attempt is a step record; the back-off puts the item back in the queue
    expect(stepEvents(svc, w.task.code, w.accounts[0].number)).toEqual(['排队', '执行中', '失败', '执行中', '失败', '执行中', '成功'])
  })

  it('ends 失败 after the third transient failure, with the retry count in the message', async () => {
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/off-shelf', kind: 'status', status: 500, count: 3 })
    const w = await withdrawal(1)
    const done = await until(
      () => detail(w.task.id),
      (d) => d.status === '失败',
      30_000,
    )
    expect(done.items[0].failures).toHaveLength(3)
    expect(done.items[0].message).toMatch(/（已重试 2 次）$/)
  })

  it('ends a business refusal 失败 with the platform’s message at once', async () => {
    await market.call('POST', '/faults', {
      platform: 'pangxie',
      pathPrefix: '/api/goods/off-shelf',
      kind: 'business',
      message: '商品存在纠纷，暂不能下架',
      count: 1,
    })
    const w = await withdrawal(1)
    const done = await until(
      () => detail(w.task.id),
      (d) => d.status === '失败',
    )
    expect(done.items[0]).toMatchObject({ status: '失败', message: '商品存在纠纷，暂不能下架' })
    expect(done.items[0].failures).toHaveLength(1)
    expect(done.error).toBe('')
  })

  it('ends a risk-control refusal 失败 at once and pauses the store’s other items', async () => {
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/off-shelf', kind: 'risk', count: 1 })
    const w = await withdrawal(2)
    const first = await until(
      () => itemRows(svc, w.task.id),
      (rows) => rows.some((r) => r.status === '失败'),
    )
    const failed = first.find((r) => r.status === '失败')!
    expect(failed.message).toMatch(/^平台风控拦截：/)
    // the other item waits for the store's pause (10 minutes, shortened here to 30 s)
    await sleep(3000)
    const other = itemRows(svc, w.task.id).find((r) => r.accountId !== failed.accountId)!
    expect(other.status).toBe('排队')
    expect((await detail(w.task.id)).status).toBe('执行中')
  })

  it('puts an item back to 排队 when the store’s session expired and runs it once the store is signed in again', async () => {
    // every session of the seller ends before the step runs
    const w = await withdrawal(1, {
      seller: 'px_b',
      beforeTask: () => market.call('POST', '/sessions/expire', { platform: 'pangxie', account: 'px_b' }),
    })
    const waiting = await until(
      () => detail(w.task.id),
      (d) => d.waitingLoginStores.length === 1 && d.items[0].status === '排队',
    )
    expect(waiting.channels[0].waitingLogin).toBe(true)
    expect(sql(svc, `SELECT state FROM platform_logins WHERE id = ${sqlText(w.storeId)}`)).toBe('expired')
    expect(waiting.items[0].failures).toHaveLength(0)
    await signInStore(svc, w.storeId, market, 'px_b')
    const done = await until(
      () => detail(w.task.id),
      (d) => d.status === '成功',
    )
    expect(done.waitingLoginStores).toEqual([])
  })

  it('keeps the store’s interval between two changes on one store', async () => {
    const w = await withdrawal(2, { intervalSeconds: 2 })
    await until(
      () => detail(w.task.id),
      (d) => d.status === '成功',
      30_000,
    )
    const leased = sql(
      svc,
      `SELECT leased_at FROM platform_work WHERE login_id = ${sqlText(w.storeId)} AND op = 'product.delist' ORDER BY leased_at`,
    ).split('\n')
    expect(leased).toHaveLength(2)
    expect(Date.parse(leased[1]) - Date.parse(leased[0])).toBeGreaterThanOrEqual(1900)
  })
})
