// Platform work and platform logins over the real service: the work queue
// handed to a scripted login machine (capacity, lanes, results stored once,
// drops and rechecks), the service's own runners against the stand-in
// marketplace, and store sessions (capture, checks, expiry, re-login).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, sealWithDataKey, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { connectAgent, pairDevice, refusedUpgrade, type AgentClient } from './agent-client'
import { startMarket, type Market } from './market'
import { PNG, WEBP } from './pictures'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function until<T>(probe: () => T | Promise<T>, ok: (v: T) => boolean, timeoutMs = 10_000): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await probe()
    if (ok(v) || Date.now() > end) return v
    await sleep(100)
  }
}

const now = () => new Date().toISOString()
const sql = (svc: Service, text: string) => dbExec(svc, text, { settle: false }).trim()

interface LoginSeed {
  id?: string
  tenantId: string
  platform?: string
  identity?: string
  state?: string
  externalUserId?: string
  cookies?: Array<{ name: string; value: string }>
  credentials?: { account: string; password: string }
  /** never checked yet, so the next session check takes it; otherwise it counts as checked now and
   *  the scheduled check (every 15 s) leaves it alone during the test */
  checkDue?: boolean
}

function seedLogin(svc: Service, l: LoginSeed): string {
  const id = l.id ?? `L${randomBytes(5).toString('hex')}`
  const session = l.cookies
    ? sealWithDataKey(
        svc,
        JSON.stringify({ cookies: l.cookies.map((c) => ({ ...c, domain: '127.0.0.1', path: '/' })), userAgent: 'test', headers: {} }),
      )
    : ''
  const account = l.credentials ? sealWithDataKey(svc, l.credentials.account) : ''
  const password = l.credentials ? sealWithDataKey(svc, l.credentials.password) : ''
  sql(
    svc,
    `INSERT INTO platform_logins (id, owner, tenant_id, kind, platform, identity, title, state, external_user_id, session, session_version, login_account, login_password, last_check_at, created_at, updated_at)
     VALUES (${sqlText(id)}, ${sqlText('tenant:' + l.tenantId)}, ${sqlText(l.tenantId)}, 'store', ${sqlText(l.platform ?? 'pangxie')}, ${sqlText(l.identity ?? '')}, ${sqlText('店铺' + id)},
             ${sqlText(l.state ?? (l.cookies ? 'verified' : 'unverified'))}, ${sqlText(l.externalUserId ?? '')}, ${sqlText(session)}, ${l.cookies ? 1 : 0}, ${sqlText(account)}, ${sqlText(password)},
             ${l.checkDue ? 'NULL' : sqlText(now())}, ${sqlText(now())}, ${sqlText(now())})`,
  )
  return id
}

function seedWork(
  svc: Service,
  tenantId: string,
  loginId: string,
  op = 'product.state',
  params: object = { productId: 'P1' },
  state = 'queued',
): string {
  const id = `W${randomBytes(5).toString('hex')}`
  sql(
    svc,
    `INSERT INTO platform_work (id, owner, tenant_id, login_id, op, platform, params, context, kind, not_before, state, created_at, updated_at)
     VALUES (${sqlText(id)}, ${sqlText('tenant:' + tenantId)}, ${sqlText(tenantId)}, ${sqlText(loginId)}, ${sqlText(op)}, 'pangxie', ${sqlText(JSON.stringify(params))}, ${sqlText(JSON.stringify({ taskCode: 'T-' + id }))},
             'operation', ${sqlText(now())}, ${sqlText(state)}, ${sqlText(now())}, ${sqlText(now())})`,
  )
  return id
}

// state|attempt|recheck|result of a work row
function work(svc: Service, id: string) {
  const [state, attempt, recheck, result] = sql(
    svc,
    `SELECT state, attempt, recheck, COALESCE(result, '') FROM platform_work WHERE id = ${sqlText(id)}`,
  ).split('|')
  return { state, attempt: Number(attempt), recheck: recheck === '1', result: result ? JSON.parse(result) : null }
}

function login(svc: Service, id: string) {
  const [state, externalUserId, version, session, message] = sql(
    svc,
    `SELECT state, external_user_id, session_version, session, message FROM platform_logins WHERE id = ${sqlText(id)}`,
  ).split('|')
  return { state, externalUserId, version: Number(version), session, message }
}

function trail(svc: Service, loginId: string): string[] {
  const out = sql(svc, `SELECT event FROM trail_logs WHERE login_id = ${sqlText(loginId)} ORDER BY created_at, id`)
  return out ? out.split('\n') : []
}

const cookies = (tag: string) => [{ name: 'px_sid', value: `secret-${tag}` }]

function okResult(run: any, data: unknown, extra: Record<string, unknown> = {}) {
  return { t: 'item.result', itemId: run.itemId, attempt: run.attempt, outcome: 'ok', data, exchanges: [], ...extra }
}

describe('work handed to the login machine', () => {
  let svc: Service
  let operator: Client

  // A tenant with a paired device.
  async function tenantWithDevice() {
    const boss = await registerTenant(svc, operator)
    const device = await pairDevice(svc, boss, 'pc-1')
    return { tenantId: boss.tenantId, token: device.token, deviceId: device.deviceId }
  }

  beforeAll(async () => {
    svc = await startService()
    operator = (await signInOperator(svc)).client
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  it('hands a queued item to the machine with the session, stores its result once and records its exchanges', async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('a'), externalUserId: 'PX1' })
    const id = seedWork(svc, t.tenantId, loginId)
    const agent = await connectAgent(svc, t.token, { capacity: 4 })
    try {
      const targets = await agent.next('targets')
      expect(targets.items).toEqual([
        expect.objectContaining({ id: loginId, platform: 'pangxie', platformName: '螃蟹', state: 'verified', externalUserId: 'PX1' }),
      ])
      const run = await agent.next('item.run')
      expect(run).toMatchObject({
        itemId: id,
        attempt: 1,
        op: 'product.state',
        platform: 'pangxie',
        params: { productId: 'P1' },
        recheck: false,
      })
      expect(run.login).toMatchObject({ id: loginId, sessionVersion: 1 })
      expect(run.login.session.cookies[0]).toMatchObject({ name: 'px_sid', value: 'secret-a' })
      const exchange = {
        method: 'GET',
        url: 'http://127.0.0.1/api/goods/P1',
        path: '/api/goods/P1',
        status: 200,
        durationMs: 12,
        result: 'success',
        requestHeaders: { Cookie: '[已加密]' },
        secrets: { 'request.Cookie': 'px_sid=secret-a' },
      }
      agent.send(okResult(run, { state: '在售' }, { exchanges: [exchange] }))
      expect(await agent.next('item.ack')).toMatchObject({ itemId: id, attempt: 1 })
      expect(work(svc, id)).toMatchObject({ state: 'done', attempt: 1, result: { state: '在售' } })

      // the same result again (a resend) changes nothing, is acknowledged again, and its exchanges
      // are not recorded a second time
      agent.send(okResult(run, { state: '已下架' }, { exchanges: [exchange] }))
      expect(await agent.next('item.ack')).toMatchObject({ itemId: id })
      expect(work(svc, id).result).toEqual({ state: '在售' })

      const rec = await until(
        () =>
          sql(
            svc,
            `SELECT relayed, agent_id, agent_name, task_code, category, secrets, request_headers FROM platform_exchanges WHERE work_id = ${sqlText(id)}`,
          ),
        (v) => v !== '',
      )
      const [relayed, agentId, agentName, taskCode, category, secrets, headers] = rec.split('|')
      expect([relayed, agentId, agentName, taskCode, category]).toEqual(['1', t.deviceId, 'pc-1', 'T-' + id, 'sync'])
      expect(secrets).toMatch(/^v1:/) // sealed
      expect(rec).not.toContain('secret-a')
      expect(JSON.parse(headers)).toEqual({ Cookie: '[已加密]' })
      await new Promise((r) => setTimeout(r, 1000)) // the record queue writes at once; give a duplicate time to land
      expect(sql(svc, `SELECT COUNT(*) FROM platform_exchanges WHERE work_id = ${sqlText(id)}`)).toBe('1')
    } finally {
      agent.close()
    }
  })

  it('keeps no more items in flight than the capacity, one per login, and never sends a cancelled item', async () => {
    const t = await tenantWithDevice()
    const logins = ['a', 'b', 'c'].map((k) => seedLogin(svc, { tenantId: t.tenantId, cookies: cookies(k) }))
    const ids = [0, 0, 1, 1, 2].map((i) => seedWork(svc, t.tenantId, logins[i]))
    const cancelled = seedWork(svc, t.tenantId, logins[2], 'product.state', {}, 'cancelled')
    const agent = await connectAgent(svc, t.token, { capacity: 2 })
    try {
      const inFlight = new Map<string, any>() // itemId -> run
      const seen: string[] = []
      while (seen.length < ids.length) {
        const run = await agent.next('item.run')
        seen.push(run.itemId)
        expect(inFlight.size).toBeLessThan(2)
        expect([...inFlight.values()].map((r) => r.login.id)).not.toContain(run.login.id)
        inFlight.set(run.itemId, run)
        await sleep(150) // let the service send what it would (it must not exceed the rules)
        const more = agent.received.filter((m) => m.t === 'item.run').length
        if (inFlight.size === 2 || more === seen.length) {
          const first = inFlight.values().next().value
          inFlight.delete(first.itemId)
          agent.send(okResult(first, {}))
        }
      }
      expect(seen.sort()).toEqual([...ids].sort())
      expect(seen).not.toContain(cancelled)
      for (const r of inFlight.values()) agent.send(okResult(r, {}))
      await until(
        () => ids.map((id) => work(svc, id).state),
        (s) => s.every((x) => x === 'done'),
      )
      expect(ids.map((id) => work(svc, id).state)).toEqual(ids.map(() => 'done'))
      expect(work(svc, cancelled).state).toBe('cancelled')
    } finally {
      agent.close()
    }
  })

  it('accepts the result of an item reported on reconnect after a drop', async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('r') })
    const id = seedWork(svc, t.tenantId, loginId)
    const first = await connectAgent(svc, t.token)
    const run = await first.next('item.run')
    first.close()
    await first.closed
    const again = await connectAgent(svc, t.token, {
      resume: [{ itemId: id, attempt: run.attempt, state: 'done', result: { outcome: 'ok', data: { state: '审核中' }, exchanges: [] } }],
    })
    try {
      expect(await again.next('item.ack')).toMatchObject({ itemId: id, attempt: 1 })
      expect(work(svc, id)).toMatchObject({ state: 'done', attempt: 1, result: { state: '审核中' } })
    } finally {
      again.close()
    }
  })

  it("queues an item not reported on reconnect again with recheck; the old attempt's late result changes nothing", async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('q') })
    const id = seedWork(svc, t.tenantId, loginId, 'product.delist')
    const first = await connectAgent(svc, t.token)
    const run1 = await first.next('item.run')
    expect(run1).toMatchObject({ attempt: 1, recheck: false })
    first.close()
    await first.closed
    const again = await connectAgent(svc, t.token, { resume: [] })
    try {
      const run2 = await again.next('item.run')
      expect(run2).toMatchObject({ itemId: id, attempt: 2, recheck: true })
      // a new connection gets the session again
      expect(run2.login.session.cookies[0].value).toBe('secret-q')
      again.send(okResult(run1, { delisted: 'late' }))
      expect(await again.next('item.ack')).toMatchObject({ itemId: id, attempt: 1 })
      expect(work(svc, id)).toMatchObject({ state: 'leased', attempt: 2, result: null })
      again.send(okResult(run2, { delisted: true }))
      await again.next('item.ack')
      expect(work(svc, id)).toMatchObject({ state: 'done', attempt: 2, recheck: true, result: { delisted: true } })
    } finally {
      again.close()
    }
  })

  it('marks the login expired when the platform no longer accepts its session, takes rotated cookies of the current version, and sends nothing to a draining machine', async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('s') })
    const a = seedWork(svc, t.tenantId, loginId)
    const agent = await connectAgent(svc, t.token)
    try {
      const run = await agent.next('item.run')
      agent.send(
        okResult(
          run,
          {},
          { sessionUpdate: { basedOnVersion: 1, cookies: [{ name: 'px_sid', value: 'rotated', domain: '127.0.0.1', path: '/' }] } },
        ),
      )
      await agent.next('item.ack')
      expect(login(svc, loginId)).toMatchObject({ state: 'verified', version: 2 })
      expect(work(svc, a).state).toBe('done')
      const b = seedWork(svc, t.tenantId, loginId)
      const run2 = await agent.next('item.run', 5000)
      expect(run2.itemId).toBe(b)
      expect(run2.login).toMatchObject({ sessionVersion: 2 })
      expect(run2.login.session.cookies[0].value).toBe('rotated')
      agent.send({ t: 'drain' }) // quitting: what runs still reports, nothing new is sent
      seedWork(svc, t.tenantId, seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('d') }))
      agent.send({
        t: 'item.result',
        itemId: b,
        attempt: 1,
        outcome: 'failed',
        failure: { kind: 'session-expired', message: '登录已失效，请重新登录' },
        exchanges: [],
      })
      await agent.next('item.ack')
      await sleep(700)
      expect(agent.received.filter((m) => m.t === 'item.run')).toHaveLength(2)
      expect(login(svc, loginId)).toMatchObject({ state: 'expired', message: '登录已失效，请重新登录' })
      await until(
        () => trail(svc, loginId),
        (v) => v.length >= 2,
      )
      expect(trail(svc, loginId)).toEqual(['Cookie 刷新', '登录失效'])
    } finally {
      agent.close()
    }
  })

  it('sends the session again to a machine that no longer holds it', async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('m') })
    const [a, b] = [seedWork(svc, t.tenantId, loginId), seedWork(svc, t.tenantId, loginId)]
    const agent = await connectAgent(svc, t.token)
    try {
      const first = await agent.next('item.run')
      expect(first.login.session).toBeDefined()
      agent.send(okResult(first, {}))
      const second = await agent.next('item.run')
      expect(second.login.session).toBeUndefined() // this connection has that version already
      agent.send({
        t: 'item.result',
        itemId: second.itemId,
        attempt: second.attempt,
        outcome: 'failed',
        failure: { kind: 'invalid-input', message: '登录机缺少该登录的会话，请重试', retryable: true },
        exchanges: [],
      })
      const again = await agent.next('item.run')
      expect(again).toMatchObject({ itemId: second.itemId, attempt: 2, recheck: false })
      expect(again.login.session.cookies[0].value).toBe('secret-m')
      agent.send(okResult(again, {}))
      await until(
        () => [a, b].map((id) => work(svc, id).state),
        (v) => v.every((x) => x === 'done'),
      )
      expect(work(svc, second.itemId)).toMatchObject({ state: 'done', attempt: 2 })
    } finally {
      agent.close()
    }
  })

  it('checks sessions only while the machine is online, never piling checks up, and records the verdict', async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('c'), checkDue: true })
    const checks = () =>
      Number(sql(svc, `SELECT COUNT(*) FROM platform_work WHERE login_id = ${sqlText(loginId)} AND op = 'session.check'`))
    await svc.runJobs()
    expect(checks()).toBe(0) // offline: skipped
    const agent = await connectAgent(svc, t.token)
    try {
      await svc.runJobs()
      const run = await agent.next('item.run')
      expect(run).toMatchObject({ op: 'session.check', login: { id: loginId } })
      sql(svc, `UPDATE platform_logins SET last_check_at = NULL WHERE id = ${sqlText(loginId)}`) // due again
      await svc.runJobs()
      expect(checks()).toBe(1) // the unanswered check is not joined by a second
      agent.send(okResult(run, { state: 'valid', changed: false }))
      await agent.next('item.ack')
      await until(
        () => trail(svc, loginId),
        (v) => v.length > 0,
      )
      expect(trail(svc, loginId)).toEqual(['巡检有效'])
      expect(sql(svc, `SELECT state, last_check_result FROM platform_logins WHERE id = ${sqlText(loginId)}`)).toBe('verified|valid')
    } finally {
      agent.close()
    }
  })

  it("keeps a switched-off tenant's pairing but closes and refuses its machine until it is on again", async () => {
    const t = await tenantWithDevice()
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('off') })
    const tenant = ((await operator.get('/saas/tenants')).body.items as any[]).find((x) => x.id === t.tenantId)
    const switchTo = async (enabled: boolean) => {
      const res = await operator.patchEncrypted(`/saas/tenants/${t.tenantId}`, { name: tenant.name, enabled, customerService: false })
      expect(res.status, res.text).toBe(200)
    }
    const agent = await connectAgent(svc, t.token)
    await switchTo(false)
    try {
      expect(await Promise.race([agent.closed, sleep(5000).then(() => 0)])).toBe(1013)
    } finally {
      agent.close()
    }
    const id = seedWork(svc, t.tenantId, loginId)
    const refused = await refusedUpgrade(svc, { Authorization: `Bearer ${t.token}` })
    expect(refused).toMatchObject({ status: 503, body: { code: 'WORKSPACE_UNAVAILABLE' } })
    await svc.runJobs()
    expect(sql(svc, `SELECT revoked_at FROM agent_devices WHERE id = ${sqlText(t.deviceId)}`)).toBe('')

    await switchTo(true)
    const again = await connectAgent(svc, t.token)
    try {
      const run = await again.next('item.run')
      expect(run.itemId).toBe(id)
    } finally {
      again.close()
    }
  })

  it('takes pictures from a machine and hands out only those its leased items name', async () => {
    const t = await tenantWithDevice()
    const other = await pairDevice(svc, await registerTenant(svc, operator), 'pc-2')
    const call = (method: string, path: string, token: string, body?: Buffer, type = 'image/png') =>
      fetch(`${svc.origin}/api/v1${path}`, {
        method,
        body: body ? new Uint8Array(body) : undefined,
        headers: { Authorization: `Bearer ${token}`, ...(body ? { 'Content-Type': type } : {}) },
      })
    const up = await call('POST', '/agent/blobs', t.token, WEBP, 'image/webp')
    expect(up.status).toBe(200)
    const blob = await up.json()
    expect(blob).toMatchObject({ contentType: 'image/webp', size: WEBP.length })
    const refusals: Array<[Buffer, string, number]> = [
      [Buffer.from('not a picture'), 'application/octet-stream', 400],
      [PNG, 'text/plain', 415],
    ]
    for (const [body, type, status] of refusals) expect((await call('POST', '/agent/blobs', t.token, body, type)).status).toBe(status)
    expect((await call('POST', '/agent/blobs', 'no-such-token', PNG)).status).toBe(401)

    expect((await call('GET', `/agent/pictures/${blob.blobId}`, t.token)).status).toBe(404) // no item names it
    const loginId = seedLogin(svc, { tenantId: t.tenantId, cookies: cookies('p') })
    const id = seedWork(svc, t.tenantId, loginId, 'product.publish', { pictures: [{ pictureId: blob.blobId, sha256: blob.sha256 }] })
    const agent = await connectAgent(svc, t.token)
    try {
      await agent.next('item.run')
      const got = await call('GET', `/agent/pictures/${blob.blobId}`, t.token)
      expect(got.status).toBe(200)
      expect(got.headers.get('content-type')).toBe('image/webp')
      expect(Buffer.from(await got.arrayBuffer())).toEqual(WEBP)
      expect((await call('GET', `/agent/pictures/${blob.blobId}`, other.token)).status).toBe(404)
      expect((await call('GET', `/agent/pictures/${encodeURIComponent('%')}`, t.token)).status).toBe(404)
      // a result names an uploaded picture: that one is kept, an unnamed upload goes after an hour
      const named = await (await call('POST', '/agent/blobs', t.token, PNG)).json()
      const unnamed = await (await call('POST', '/agent/blobs', t.token, PNG)).json()
      agent.send({
        t: 'item.result',
        itemId: id,
        attempt: 1,
        outcome: 'ok',
        data: { productId: 'X1', images: [{ blobId: named.blobId }] },
        exchanges: [],
      })
      await agent.next('item.ack')
      expect((await call('GET', `/agent/pictures/${blob.blobId}`, t.token)).status).toBe(404) // no longer leased
      const hoursAgo = new Date(Date.now() - 2 * 3600_000).toISOString()
      sql(
        svc,
        `UPDATE agent_blobs SET created_at = ${sqlText(hoursAgo)} WHERE id IN (${sqlText(named.blobId)}, ${sqlText(unnamed.blobId)})`,
      )
      await svc.runJobs()
      expect(sql(svc, `SELECT id FROM agent_blobs WHERE id IN (${sqlText(named.blobId)}, ${sqlText(unnamed.blobId)})`)).toBe(named.blobId)
    } finally {
      agent.close()
    }
  })
})

describe('store sign-in on the login machine', () => {
  let svc: Service
  let operator: Client

  beforeAll(async () => {
    svc = await startService()
    operator = (await signInOperator(svc)).client
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  const capture = (loginId: string, externalUserId: string, value: string) => ({
    t: 'login.captured',
    id: `m-${randomBytes(3).toString('hex')}`,
    loginId,
    platform: 'pangxie',
    cookies: [{ name: 'px_sid', value, domain: '127.0.0.1', path: '/', expires: 0, secure: false, httpOnly: true, sameSite: 'Lax' }],
    userAgent: 'Mozilla/5.0 test',
    externalUserId,
    identity: 'merchant',
    nickname: '卖家',
    exchanges: [],
  })

  it('stores a captured session sealed, makes the login verified and writes the trail', async () => {
    const boss = await registerTenant(svc, operator)
    const { token } = await pairDevice(svc, boss, 'pc-1')
    const loginId = seedLogin(svc, { tenantId: boss.tenantId, identity: 'merchant' })
    const agent = await connectAgent(svc, token)
    try {
      expect((await agent.next('targets')).items[0]).toMatchObject({ id: loginId, state: 'unverified' })
      agent.send({ t: 'login.started', loginId })
      expect((await agent.next('targets')).items[0].state).toBe('connecting')
      expect(login(svc, loginId).state).toBe('connecting')
      agent.send({ t: 'login.cancelled', loginId })
      expect((await agent.next('targets')).items[0].state).toBe('unverified')

      agent.send({ t: 'login.started', loginId })
      const msg = capture(loginId, 'PX777', 'cookie-value-first')
      agent.send(msg)
      expect(await agent.next('login.saved')).toMatchObject({ re: msg.id, state: 'verified' })
      const l = login(svc, loginId)
      expect(l).toMatchObject({ state: 'verified', externalUserId: 'PX777', version: 1 })
      expect(l.session).toMatch(/^v1:/)
      expect(sql(svc, `SELECT COUNT(*) FROM platform_logins WHERE session LIKE '%cookie-value%'`)).toBe('0')

      agent.send(capture(loginId, 'PX777', 'cookie-value-second'))
      await agent.next('login.saved')
      expect(login(svc, loginId).version).toBe(2)
      await until(
        () => trail(svc, loginId),
        (v) => v.length >= 2,
      )
      expect(trail(svc, loginId)).toEqual(['登录保存', '登录更新'])
    } finally {
      agent.close()
    }
  })

  it('returns a login to its state before when the sign-in ends without a capture', async () => {
    const boss = await registerTenant(svc, operator)
    const { token } = await pairDevice(svc, boss, 'pc-1')
    const expired = seedLogin(svc, { tenantId: boss.tenantId, cookies: cookies('e'), state: 'expired' })
    const fresh = seedLogin(svc, { tenantId: boss.tenantId })
    // the channel closes while the window is open
    const agent = await connectAgent(svc, token)
    agent.send({ t: 'login.started', loginId: expired })
    await until(
      () => login(svc, expired).state,
      (s) => s === 'connecting',
    )
    agent.close()
    expect(
      (
        await until(
          () => login(svc, expired),
          (l) => l.state !== 'connecting',
        )
      ).state,
    ).toBe('expired')
    // 15 minutes without a capture
    const again = await connectAgent(svc, token)
    try {
      again.send({ t: 'login.started', loginId: fresh })
      await until(
        () => login(svc, fresh).state,
        (s) => s === 'connecting',
      )
      const old = new Date(Date.now() - 16 * 60_000).toISOString()
      sql(svc, `UPDATE platform_logins SET connecting_since = ${sqlText(old)} WHERE id = ${sqlText(fresh)}`)
      await svc.runJobs()
      expect(login(svc, fresh).state).toBe('unverified')
    } finally {
      again.close()
    }
  })

  it("refuses a capture for another tenant's login or another platform user, changing nothing", async () => {
    const boss = await registerTenant(svc, operator)
    const other = await registerTenant(svc, operator)
    const { token } = await pairDevice(svc, boss, 'pc-1')
    const bound = seedLogin(svc, { tenantId: boss.tenantId, cookies: cookies('b'), externalUserId: 'PX1' })
    const foreign = seedLogin(svc, { tenantId: other.tenantId })
    const personal = seedLogin(svc, { tenantId: boss.tenantId, identity: 'personal' })
    const agent = await connectAgent(svc, token)
    try {
      const cases: Array<[string, string, string]> = [
        [foreign, 'PX9', '登录不存在或不属于本登录机所在的工作台'],
        [bound, 'PX2', '登录的平台账号与已绑定的平台用户 ID 不一致'],
        [personal, 'PX3', '登录的账号身份与设置的不一致'],
      ]
      for (const [id, user, message] of cases) {
        const before = login(svc, id)
        const msg = capture(id, user, 'refused-cookie')
        agent.send(msg)
        expect(await agent.next('error')).toMatchObject({ re: msg.id, message })
        expect(login(svc, id)).toEqual(before)
      }
      expect(
        sql(svc, `SELECT COUNT(*) FROM trail_logs WHERE login_id IN (${sqlText(bound)}, ${sqlText(foreign)}, ${sqlText(personal)})`),
      ).toBe('0')
    } finally {
      agent.close()
    }
  })
})

describe("the service runs tenants' work itself in direct mode", () => {
  let svc: Service
  let market: Market
  let tenantId: string
  let boss: Awaited<ReturnType<typeof registerTenant>>

  beforeAll(async () => {
    market = await startMarket({
      seed: { sellers: [{ platform: 'pangxie', account: 'px_a', password: 'px-pass-1', nickname: '螃蟹一号', identity: 'merchant' }] },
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
    })
    const operator = (await signInOperator(svc)).client
    boss = await registerTenant(svc, operator)
    tenantId = boss.tenantId
  })
  afterAll(async () => {
    await svc?.cleanup()
    await market?.stop()
  })

  async function marketSession() {
    const s = await market.session('pangxie', 'px_a')
    return {
      userId: s.userId,
      cookies: s.cookieHeader.split(/;\s*/).map((kv) => ({ name: kv.split('=')[0], value: kv.slice(kv.indexOf('=') + 1) })),
    }
  }

  it('tells the login machine the configured platform addresses', async () => {
    const { token } = await pairDevice(svc, boss, 'pc-1')
    const agent = await connectAgent(svc, token)
    agent.close()
    expect(agent.welcome.platforms).toEqual([
      { code: 'pangxie', name: '螃蟹', baseUrl: market.urls.pangxie, loginUrl: `${market.urls.pangxie}/login` },
      { code: 'panzhi', name: '盼之', baseUrl: market.urls.panzhi, loginUrl: `${market.urls.panzhi}/login` },
    ])
  })

  it('runs a queued item against the stand-in and records the exchange as not relayed', async () => {
    const s = await marketSession()
    const loginId = seedLogin(svc, { tenantId, cookies: s.cookies, externalUserId: s.userId, identity: 'merchant' })
    const id = seedWork(svc, tenantId, loginId, 'session.recognise', {})
    const row = await until(
      () => work(svc, id),
      (w) => w.state === 'done' || w.state === 'failed',
    )
    expect(row).toMatchObject({ state: 'done', attempt: 1 })
    expect(row.result).toMatchObject({ signedIn: true, externalUserId: s.userId })
    const rec = await until(
      () => sql(svc, `SELECT relayed, agent_id, status FROM platform_exchanges WHERE work_id = ${sqlText(id)}`),
      (v) => v !== '',
    )
    expect(rec.split('\n')[0]).toBe('0||200')
  })

  it("leaves a switched-off tenant's work and session checks waiting while other tenants' run", async () => {
    const operator = (await signInOperator(svc)).client
    const off = await registerTenant(svc, operator)
    const tenant = ((await operator.get('/saas/tenants')).body.items as any[]).find((x) => x.id === off.tenantId)
    const switchTo = async (enabled: boolean) => {
      const res = await operator.patchEncrypted(`/saas/tenants/${off.tenantId}`, { name: tenant.name, enabled, customerService: false })
      expect(res.status, res.text).toBe(200)
    }
    await switchTo(false)
    const s = await marketSession()
    const seeded = (tid: string) =>
      seedLogin(svc, { tenantId: tid, cookies: s.cookies, externalUserId: s.userId, identity: 'merchant', checkDue: true })
    const offLogin = seeded(off.tenantId)
    const onLogin = seeded(tenantId)
    const waiting = seedWork(svc, off.tenantId, offLogin, 'session.recognise', {})
    const running = seedWork(svc, tenantId, onLogin, 'session.recognise', {})
    await until(
      () => work(svc, running).state,
      (v) => v === 'done',
    )
    await svc.runJobs()
    const checks = (l: string) => sql(svc, `SELECT COUNT(*) FROM platform_work WHERE login_id = ${sqlText(l)} AND op = 'session.check'`)
    expect([work(svc, waiting).state, checks(offLogin), checks(onLogin)]).toEqual(['queued', '0', '1'])

    await switchTo(true)
    expect(
      await until(
        () => work(svc, waiting).state,
        (v) => v === 'done',
      ),
    ).toBe('done')
  })

  it('turns a login whose session expired on the platform expired at the next check, and signs it in again with the saved password', async () => {
    const s = await marketSession()
    // expired before the login exists, so that whichever check comes first sees it
    expect((await market.call('POST', '/sessions/expire', { platform: 'pangxie', cookie: s.cookies[0].value })).body.expired).toBe(1)
    const loginId = seedLogin(svc, {
      tenantId,
      cookies: s.cookies,
      externalUserId: s.userId,
      identity: 'merchant',
      credentials: { account: 'px_a', password: 'px-pass-1' },
      checkDue: true,
    })
    await svc.runJobs()
    const expired = await until(
      () => login(svc, loginId),
      (l) => l.state === 'expired',
    )
    expect(expired.state).toBe('expired')
    await until(
      () => trail(svc, loginId),
      (v) => v.includes('登录失效'),
    )
    expect(trail(svc, loginId)).toEqual(['巡检失效', '登录失效'])

    await svc.runJobs()
    const back = await until(
      () => login(svc, loginId),
      (l) => l.state === 'verified',
    )
    expect(back).toMatchObject({ state: 'verified', externalUserId: s.userId, version: 2 })
    await until(
      () => trail(svc, loginId),
      (v) => v.includes('登录更新'),
    )
    expect(trail(svc, loginId)).toEqual(['巡检失效', '登录失效', '登录更新'])

    // a valid session checks out as such
    sql(svc, `UPDATE platform_logins SET last_check_at = NULL WHERE id = ${sqlText(loginId)}`)
    await svc.runJobs()
    await until(
      () => trail(svc, loginId),
      (v) => v.includes('巡检有效'),
    )
    expect(trail(svc, loginId).at(-1)).toBe('巡检有效')
  })
})
