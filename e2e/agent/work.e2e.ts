// Platform work through the real login machine: seeded items run against the stand-in marketplace
// with the store's session from the service, their exchanges recorded as relayed by this machine;
// a machine killed in the middle of an item hands it back for a recheck after its restart; and the
// operator's log-upload window makes the machine upload its log.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createCipheriv, randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from '../../tests/service/harness'
import { pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady, until } from './desktop'

const q = (s: string) => `'${s.replace(/'/g, "''")}'`
const sql = (svc: Service, text: string) => dbExec(svc, text, { settle: false }).trim()
const now = () => new Date().toISOString()

// Seals text with the service's data key, as the service keeps store sessions.
function seal(svc: Service, text: string): string {
  const key = Buffer.from(readFileSync(join(svc.dataDir, 'data.key'), 'utf8').trim(), 'hex')
  const iv = randomBytes(12)
  const cipher = createCipheriv('aes-256-gcm', key, iv)
  cipher.setAAD(Buffer.from('orv-data-v1'))
  const ct = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()])
  return 'v1:' + Buffer.concat([iv, ct, cipher.getAuthTag()]).toString('base64')
}

describe.skipIf(!desktopReady)('platform work through the login machine', () => {
  let market: Market
  let service: Service
  let operator: Client
  let desktop: Desktop
  let agent: Session
  let tenantId = ''
  const loginId = `LW${randomBytes(4).toString('hex')}`

  function seedWork(op: string, params: object, taskCode: string): string {
    const id = `W${randomBytes(5).toString('hex')}`
    sql(
      service,
      `INSERT INTO platform_work (id, owner, tenant_id, login_id, op, platform, params, context, kind, not_before, state, created_at, updated_at)
       VALUES (${q(id)}, ${q('tenant:' + tenantId)}, ${q(tenantId)}, ${q(loginId)}, ${q(op)}, 'pangxie', ${q(JSON.stringify(params))},
               ${q(JSON.stringify({ taskCode, storeName: '一号店' }))}, 'operation', ${q(now())}, 'queued', ${q(now())}, ${q(now())})`,
    )
    return id
  }

  function work(id: string) {
    const [state, attempt, recheck, result] = sql(
      service,
      `SELECT state, attempt, recheck, COALESCE(result, '') FROM platform_work WHERE id = ${q(id)}`,
    ).split('|')
    return { state, attempt: Number(attempt), recheck: recheck === '1', result: result ? JSON.parse(result) : null }
  }

  const finished = (id: string, timeout = 30000) =>
    until(`item ${id} to finish`, () => (['done', 'failed'].includes(work(id).state) ? work(id) : undefined), timeout)

  async function startAgent() {
    agent = await desktop.agent(service.origin)
    await agent.until('已连接', async () => (await (await agent.find('#conn')).text()) === '已连接', 30000)
  }

  beforeAll(async () => {
    market = await startMarket({
      seed: {
        sellers: [{ platform: 'pangxie', account: 'px_w', password: 'px-pass-w', identity: 'merchant' }],
        games: { pangxie: [{ id: '101', name: '星海远征' }] },
      },
    })
    service = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    operator = (await signInOperator(service)).client
    const boss = await registerTenant(service, operator)
    tenantId = boss.tenantId
    const s = await market.session('pangxie', 'px_w')
    const cookies = s.cookieHeader
      .split(/;\s*/)
      .map((kv) => ({ name: kv.split('=')[0], value: kv.slice(kv.indexOf('=') + 1), domain: '127.0.0.1', path: '/' }))
    sql(
      service,
      `INSERT INTO platform_logins (id, owner, tenant_id, kind, platform, identity, title, state, external_user_id, session, session_version, login_account, login_password, created_at, updated_at)
       VALUES (${q(loginId)}, ${q('tenant:' + tenantId)}, ${q(tenantId)}, 'store', 'pangxie', 'merchant', '一号店', 'verified', ${q(s.userId)},
               ${q(seal(service, JSON.stringify({ cookies, userAgent: 'e2e', headers: {} })))}, 1, '', '', ${q(now())}, ${q(now())})`,
    )
    desktop = new Desktop()
    await desktop.start()
    desktop.writeDevice(service.origin, await pairDevice(service, boss, 'work-pc'), 'work-pc')
    await startAgent()
  })

  afterAll(async () => {
    await agent?.close()
    await desktop?.stop()
    await service?.cleanup()
    await market?.stop()
  })

  it('publishes and reads a product on the stand-in, recording every exchange as relayed', { timeout: 90_000 }, async () => {
    const publish = seedWork('product.publish', { gameId: '101', title: '满级账号', price: '88.00', merchantCode: 'M-E2E-1' }, 'T-PUB-1')
    const done = await finished(publish)
    expect(done).toMatchObject({ state: 'done', attempt: 1 })
    const productId = done.result.productId
    expect(productId).toBeTruthy()
    const listed = (await market.call('GET', '/products?platform=pangxie&account=px_w')).body.products
    expect(listed.map((p: any) => p.merchantCode ?? p.outerCode)).toContain('M-E2E-1')

    const state = seedWork('product.state', { productId }, 'T-STATE-1')
    expect(await finished(state)).toMatchObject({ state: 'done' })

    // one record per exchange, made by this machine
    const requests = (await market.call('GET', '/requests?platform=pangxie')).body.requests.filter((r: any) => r.path.startsWith('/api/'))
    const rows = sql(
      service,
      `SELECT relayed, agent_name, task_code FROM platform_exchanges WHERE work_id IN (${q(publish)}, ${q(state)})`,
    ).split('\n')
    expect(rows.length).toBe(requests.length)
    expect(new Set(rows)).toEqual(new Set(['1|work-pc|T-PUB-1', '1|work-pc|T-STATE-1']))

    // the machine's own record of what it ran
    await (await agent.find('#tab-records')).click()
    await agent.until('the records', async () => (await (await agent.find('#record-rows')).text()).includes('发布商品'))
    const records = await (await agent.find('#record-rows')).text()
    expect(records).toContain('一号店')
    expect(records).toContain('成功')
    // and its own log, with the task code
    await (await agent.find('#tab-logs')).click()
    await agent.until('the log lines', async () => (await (await agent.find('#log-rows')).text()).includes('开始执行：发布商品'))
    expect(await (await agent.find('#log-rows')).text()).toContain('(T-PUB-1)')
  })

  it('hands an item interrupted by a kill back for a recheck after the restart', { timeout: 90_000 }, async () => {
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods', kind: 'delay', ms: 8000, count: 1 })
    const id = seedWork('product.find', { merchantCode: 'M-E2E-1' }, 'T-FIND-1')
    await until('the item to be leased', () => work(id).state === 'leased')
    await until('the request to reach the platform', async () =>
      (await market.call('GET', '/requests?platform=pangxie')).body.requests.some((r: any) => r.path.startsWith('/api/goods/find')),
    )
    const [pid] = desktop.agentPids()
    process.kill(pid, 'SIGKILL')
    await agent.close()
    await startAgent()
    const done = await finished(id, 60000)
    expect(done).toMatchObject({ state: 'done', attempt: 2, recheck: true })
  })

  it('uploads its log while the operator has the upload switched on', { timeout: 90_000 }, async () => {
    expect((await operator.post(`/saas/tenant-tasks/${tenantId}/log-upload`, { minutes: 10 })).status).toBe(204)
    await agent.until('the upload notice', async () => (await agent.bodyText()).includes('平台已开启日志上报，'))
    const files = await until(
      'an uploaded file',
      async () => {
        const r = await operator.get(`/saas/tenant-tasks/${tenantId}/logs`)
        return r.body?.items?.length ? r.body.items : undefined
      },
      30000,
    )
    expect(files[0].count).toBeGreaterThan(0)
    expect(files[0].deviceName).toBe('work-pc')
    const found = await operator.get(`/saas/tenant-tasks/${tenantId}/logs?code=T-PUB-1`)
    expect(found.body.matches.length).toBeGreaterThan(0)
    for (const m of found.body.matches) expect(m.entry.code).toBe('T-PUB-1')

    expect((await operator.delete(`/saas/tenant-tasks/${tenantId}/log-upload`)).status).toBe(204)
    await agent.until('the notice to go', async () => !(await agent.bodyText()).includes('平台已开启日志上报'))
  })
})
