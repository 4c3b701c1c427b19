// Two service instances on one PostgreSQL database running the same withdrawals
// with their own runners: every item ends once with one step record per state
// change, every product is withdrawn, and after one instance is killed the other
// finishes its work once the leases ran out (PostgreSQL runs only).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { registerTenant, signInOperator, startService, testDatabase, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'
import { createStore, ok, seed, seedAccounts, seedProducts, sql, until } from './tasks-fixture'

const STORES = 20
const PER_STORE = 100

let a: Service
let b: Service
let dataB: string
let market: Market
let dealer: Client
let tenantId: string

describe.skipIf(!testDatabase)('withdrawals on two instances', () => {
  beforeAll(async () => {
    market = await startMarket({
      seed: {
        sellers: Array.from({ length: STORES }, (_, i) => ({
          platform: 'pangxie',
          account: `px_s${i}`,
          password: 'px-pass',
          identity: 'merchant',
        })),
        games: { pangxie: [{ id: '101', name: '星海远征' }] },
      },
    })
    const args = [
      '--platform-requests',
      'direct',
      '--platform-url',
      `pangxie=${market.urls.pangxie}`,
      '--platform-url',
      `panzhi=${market.urls.panzhi}`,
    ]
    a = await startService({ args })
    dataB = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
    copyFileSync(join(a.dataDir, 'data.key'), join(dataB, 'data.key'))
    b = await startService({ args, dataDir: dataB, database: a.database, adminUsername: a.adminUsername, adminPassword: a.adminPassword })
    const operator = (await signInOperator(a)).client
    const boss = await registerTenant(svc(), operator)
    dealer = boss.client
    tenantId = boss.tenantId
  }, 120_000)
  afterAll(async () => {
    await b?.cleanup()
    await a?.cleanup()
    await market?.stop()
    if (dataB) rmSync(dataB, { recursive: true, force: true })
  })
  const svc = () => a

  it('withdraws every product once and finishes the work of a killed instance', async () => {
    const gameId = (
      await ok(
        (await signInOperator(a)).client.post('/games', {
          name: '并发游戏',
          code: 'BFYX',
          vendor: '',
          enabled: true,
          iconUrl: '',
          coverUrl: '',
          fieldSettings: {},
        }),
      )
    ).id
    const stores: string[] = []
    const listings: Array<{ tenantId: string; accountId: string; storeId: string; externalId: string; externalCode: string }> = []
    const productIds: string[] = []
    for (let s = 0; s < STORES; s++) {
      const storeId = await createStore(a, dealer, { name: `并发店${s}`, market, seller: `px_s${s}` })
      stores.push(storeId)
      const products = await seedProducts(market, 'pangxie', `px_s${s}`, '101', PER_STORE)
      const accounts = seedAccounts(a, tenantId, gameId, PER_STORE)
      for (const [k, p] of products.entries()) {
        const acc = accounts[k]
        listings.push({ tenantId, accountId: acc.id, storeId, externalId: p.id, externalCode: p.code })
        productIds.push(p.id)
      }
    }
    const listingIds = seed(a, { listings }).listings
    // every request waits a little, so that the kill falls into the run
    await market.call('POST', '/faults', { platform: 'pangxie', kind: 'delay', ms: 15, pathPrefix: '/api/goods/off-shelf' })
    const tasks = seed(a, {
      tasks: [0, 1, 2, 3].map((t) => ({
        tenantId,
        type: '下架',
        stores: stores.slice(t * 5, t * 5 + 5).map((storeId) => ({
          storeId,
          items: listings
            .map((l, i) => ({ l, i }))
            .filter(({ l }) => l.storeId === storeId)
            .map(({ l, i }) => ({ accountId: l.accountId, listingId: listingIds[i] })),
        })),
      })),
    }).tasks
    expect(tasks.reduce((n, t) => n + t.items, 0)).toBe(STORES * PER_STORE)
    const done = () => Number(sql(a, `SELECT COUNT(*) FROM platform_task_items WHERE tenant_id = '${tenantId}' AND status = '成功'`))
    // both instances take work; one is killed a quarter of the way in
    await until(done, (n) => n >= (STORES * PER_STORE) / 4, 60_000)
    a.proc.kill('SIGKILL')
    await a.stop()
    // the leases of the killed instance run out (moved forward here instead of waiting minutes)
    sql(b, `UPDATE platform_work SET lease_until = '2000-01-01T00:00:00.000Z' WHERE state = 'leased'`)
    try {
      await until(done, (n) => n === STORES * PER_STORE, 60_000)
    } catch (e) {
      console.log(b.output().slice(-4000))
      console.log(sql(b, `SELECT state, recheck, lease_holder, COUNT(*) FROM platform_work GROUP BY state, recheck, lease_holder`))
      console.log(
        sql(
          b,
          `SELECT w.login_id, w.state, w.lease_until, w.attempt, w.not_before, l.lane_ready_at, l.state, COUNT(*) FROM platform_work w JOIN platform_logins l ON l.id = w.login_id WHERE w.state IN ('queued', 'leased') GROUP BY 1, 2, 3, 4, 5, 6, 7`,
        ),
      )
      console.log(new Date().toISOString())
      console.log(
        sql(
          b,
          `SELECT i.status, w.state, COUNT(*) FROM platform_task_items i LEFT JOIN platform_work w ON w.id = i.work_id WHERE i.status <> '成功' GROUP BY i.status, w.state`,
        ),
      )
      throw e
    }

    // every item ended once: 排队, 执行中, 成功 and nothing else
    const steps = sql(
      b,
      `SELECT account_number, string_agg(event, ',' ORDER BY id) FROM trail_logs WHERE tenant_id = '${tenantId}' AND kind = 'task-steps' AND event <> '任务状态' GROUP BY account_number`,
    )
      .split('\n')
      .map((l) => l.split('|')[1])
    expect(steps).toHaveLength(STORES * PER_STORE)
    expect(new Set(steps)).toEqual(new Set(['排队,执行中,成功']))
    // the tasks' counts add up (read on the instance that is left, with the dealer's session)
    const onB = b.client()
    onB.cookies = new Map(dealer.cookies)
    for (const t of tasks) {
      const d = await ok(onB.get(`/platform-tasks/${t.id}`))
      expect(d.status).toBe('成功')
      expect(d.counts['成功']).toBe(t.items)
      expect(d.items.filter((i: any) => i.status === '成功')).toHaveLength(t.items)
    }
    // every product withdrawn; a second request only for items whose lease ran out, answered "already withdrawn"
    const counters = (await market.call('GET', '/counters')).body.pangxie.byProduct
    const rechecked = new Set(
      sql(b, `SELECT DISTINCT params FROM platform_work WHERE op = 'product.delist' AND recheck = 1`)
        .split('\n')
        .filter(Boolean)
        .map((p) => JSON.parse(p).productId),
    )
    for (const id of productIds) {
      const n = counters[id]?.delist ?? 0
      expect(n, id).toBeGreaterThanOrEqual(1)
      if (!rechecked.has(id)) expect(n, id).toBe(1)
      else expect(n, id).toBeLessThanOrEqual(2)
    }
    const states = (await market.call('GET', '/products?platform=pangxie')).body.products.filter((p: any) => productIds.includes(p.id))
    expect(states.every((p: any) => p.state === '已下架')).toBe(true)
  }, 300_000)
})
