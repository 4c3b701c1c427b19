// Login machines: pairing through the sign-in, the channel (admission,
// hello/welcome, presence, take-over), "show" and revocation.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, testDatabase, type Client, type Service } from './harness'
import { connectAgent, pairAnswer, pairDevice, refusedUpgrade } from './agent-client'

let svc: Service
let operator: Client
let opUser: { username: string; password: string }
let boss: { client: Client; username: string; password: string; tenantId: string }
let initialOperator: { username: string; password: string }

async function until<T>(probe: () => Promise<T>, ok: (v: T) => boolean, timeoutMs: number): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await probe()
    if (ok(v) || Date.now() > end) return v
    await new Promise((r) => setTimeout(r, 100))
  }
}

beforeAll(async () => {
  svc = await startService()
  initialOperator = { username: svc.adminUsername, password: svc.adminPassword }
  const pre = await pairAnswer(svc, initialOperator, 'before-change')
  expect(pre.status).toBe(403)
  expect(pre.body.message).toBe('请先在工作台修改初始账号和密码')
  const op = await signInOperator(svc)
  operator = op.client
  opUser = { username: op.username, password: op.password }
  boss = await registerTenant(svc, operator)
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('pairing', () => {
  it('refuses wrong passwords, users without the key, and counts failures like the sign-in', async () => {
    const wrong = await pairAnswer(svc, { username: boss.username, password: 'not-the-password' }, 'pc')
    expect(wrong.status).toBe(401)
    expect(wrong.body.message).toBe('账号或密码错误')

    // a user of the tenant without platforms.view
    const dep = (await boss.client.post('/departments', { name: `仓库${randomBytes(2).toString('hex')}` })).body
    const username = `emp${randomBytes(3).toString('hex')}`
    expect(
      (
        await boss.client.postEncrypted('/employees', {
          name: '王五',
          enabled: true,
          departmentId: dep.id,
          username,
          password: 'Password-1',
          roles: [],
        })
      ).status,
    ).toBe(200)
    const none = await pairAnswer(svc, { username, password: 'Password-1' }, 'pc')
    expect(none.status).toBe(403)
    expect(none.body.message).toBe('该账号没有使用登录机的权限')

    const cases: Array<[string, Record<string, unknown>, string]> = [
      ['blank device name', { deviceName: '  ' }, '请填写设备名称'],
      ['device name too long', { deviceName: '机'.repeat(41) }, '设备名称最多 40 个字'],
    ]
    for (const [what, extra, message] of cases) {
      const res = await pairAnswer(svc, { username: boss.username, password: boss.password }, 'x', undefined, extra)
      expect(res.status, what).toBe(400)
      expect(res.body.message, what).toBe(message)
    }

    // the same name limiter as the sign-in: ten failed pairings lock the sign-in too
    const ghost = `ghost${randomBytes(3).toString('hex')}`
    for (let i = 0; i < 10; i++) expect((await pairAnswer(svc, { username: ghost, password: 'x' }, 'pc')).status).toBe(401)
    expect((await svc.client().login(ghost, 'x')).status).toBe(429)
  })

  it('offers the choice of workspaces, then pairs; pairing the same device again revokes the earlier token', async () => {
    // the operator may run the platform's machine and enter every tenant
    const choice = await pairAnswer(svc, opUser, 'ops-pc')
    expect(choice.status).toBe(200)
    expect(choice.body.token).toBeUndefined()
    expect(choice.body.choices).toEqual(
      expect.arrayContaining([
        { kind: 'platform', tenantId: null, tenantName: '平台' },
        expect.objectContaining({ kind: 'tenant', tenantId: boss.tenantId }),
      ]),
    )
    const first = await pairDevice(svc, opUser, 'ops-pc', { kind: 'platform' })
    expect(first).toMatchObject({ owner: { kind: 'platform', tenantName: '平台' } })
    expect(first.token).toMatch(/^[A-Za-z0-9_-]{43}$/)
    const stored = dbExec(svc, `SELECT token_hash FROM agent_devices WHERE id = '${first.deviceId}'`, { settle: false }).trim()
    expect(stored).not.toContain(first.token)
    expect(stored).toMatch(/^[0-9a-f]{64}$/)

    const again = await pairDevice(svc, opUser, 'ops-pc', { kind: 'platform' })
    expect(again.deviceId).not.toBe(first.deviceId)
    expect((await refusedUpgrade(svc, { Authorization: `Bearer ${first.token}` }))?.status).toBe(401)
    expect(await refusedUpgrade(svc, { Authorization: `Bearer ${again.token}` })).toBeNull()

    const list = (await operator.get('/saas/agent-devices')).body.items
    expect(list.map((d: any) => d.id)).toEqual([again.deviceId])
    const logs = dbExec(svc, `SELECT COUNT(*) FROM operation_logs WHERE action = '登录机配对 ops-pc'`, { settle: false }).trim()
    expect(logs).toBe('2')
  })
})

describe('the channel', () => {
  it('refuses before the upgrade: no token, revoked token, disabled user, an Origin, an unknown protocol', async () => {
    const other = await registerTenant(svc, operator)
    const live = await pairDevice(svc, boss, `pc-${randomBytes(2).toString('hex')}`)
    const revoked = await pairDevice(svc, boss, `old-${randomBytes(2).toString('hex')}`)
    const unpair = await fetch(`${svc.origin}/api/v1/agent/unpair`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${revoked.token}` },
    })
    expect(unpair.status).toBe(204)
    const disabled = await pairDevice(svc, other, 'pc')
    dbExec(svc, `UPDATE users SET enabled = 0 WHERE username = '${other.username}'`)

    const cases: Array<[string, Record<string, string>, string | undefined, number, string]> = [
      ['no token', {}, undefined, 401, '登录机配对已失效，请重新登录'],
      ['unknown token', { Authorization: 'Bearer abc' }, undefined, 401, '登录机配对已失效，请重新登录'],
      ['revoked token', { Authorization: `Bearer ${revoked.token}` }, undefined, 401, '登录机配对已失效，请重新登录'],
      ['disabled user', { Authorization: `Bearer ${disabled.token}` }, undefined, 401, '登录机配对已失效，请重新登录'],
      ['a web page', { Authorization: `Bearer ${live.token}`, Origin: svc.origin }, undefined, 403, ''],
      ['old protocol', { Authorization: `Bearer ${live.token}` }, 'orv-agent.0', 426, '登录机版本过旧，请下载新版本'],
    ]
    for (const [what, headers, protocol, status, message] of cases) {
      const res = await refusedUpgrade(svc, headers, protocol ?? 'orv-agent.1')
      expect(res?.status, what).toBe(status)
      if (message) expect(res?.body.message, what).toBe(message)
      if (status === 401) expect(res?.body.code, what).toBe('AGENT_TOKEN_INVALID')
    }
    expect(await refusedUpgrade(svc, { Authorization: `Bearer ${live.token}` })).toBeNull()
  })

  it('welcomes after hello and reports presence; a clean close is offline at once', async () => {
    const dev = await pairDevice(svc, boss, 'front-desk')
    const agent = await connectAgent(svc, dev.token, { version: '2.3.4' })
    expect(agent.welcome).toMatchObject({
      t: 'welcome',
      owner: { kind: 'tenant', tenantId: boss.tenantId },
      user: { name: dev.userName },
      device: { id: dev.deviceId, name: 'front-desk' },
      heartbeatSeconds: 10,
      logUpload: null,
    })
    expect(Array.isArray(agent.welcome.platforms)).toBe(true)
    expect(Math.abs(Date.parse(agent.welcome.serverTime) - Date.now())).toBeLessThan(5000)

    const status = (await boss.client.get('/agents/current')).body
    expect(status).toMatchObject({
      required: true,
      agent: { online: true, deviceName: 'front-desk', userName: dev.userName, version: '2.3.4' },
    })
    const devices = (await boss.client.get('/agents/devices')).body.items
    expect(devices.find((d: any) => d.id === dev.deviceId)).toMatchObject({ online: true, active: true, version: '2.3.4' })

    agent.close()
    await agent.closed
    const t0 = Date.now()
    const after = await until(
      () => boss.client.get('/agents/current'),
      (r) => r.body.agent?.online === false,
      1000,
    )
    expect(after.body.agent.online).toBe(false)
    expect(Date.now() - t0).toBeLessThan(1000)
    expect(after.body.agent.lastSeenAt >= status.agent.lastSeenAt).toBe(true)
  })

  it('closes a channel without hello (4400) and a silent one (4408), which then reads offline', { timeout: 60_000 }, async () => {
    const dev = await pairDevice(svc, boss, 'quiet')
    const mute = await connectAgent(svc, dev.token, { hello: false, heartbeatMs: 0 })
    const silent = await connectAgent(svc, dev.token, { heartbeatMs: 0 })
    expect((await boss.client.get('/agents/current')).body.agent).toMatchObject({ online: true, deviceName: 'quiet' })
    expect(await mute.closed).toBe(4400)
    const code = await silent.closed
    expect(code).toBe(4408)
    expect((await boss.client.get('/agents/current')).body.agent.online).toBe(false)
  })

  it('hands the tenant to the newest device; the earlier one is told', async () => {
    const a = await pairDevice(svc, boss, 'desk-a')
    const b = await pairDevice(svc, boss, 'desk-b')
    const first = await connectAgent(svc, a.token)
    const second = await connectAgent(svc, b.token)
    expect(await first.next('superseded')).toMatchObject({ deviceName: 'desk-b' })
    expect((await boss.client.get('/agents/current')).body.agent).toMatchObject({ online: true, deviceName: 'desk-b' })
    // show goes to the active machine only
    expect((await boss.client.post('/agents/current/show')).status).toBe(204)
    await second.next('show')
    expect(first.received.some((m) => m.t === 'show')).toBe(false)
    second.close()
    first.close()
    await Promise.all([first.closed, second.closed])
  })

  it('answers unknown kinds with error and refuses frames that are not JSON objects', async () => {
    const dev = await pairDevice(svc, boss, 'chatty')
    const agent = await connectAgent(svc, dev.token)
    agent.send({ t: 'no.such.kind', id: 7 })
    expect(await agent.next('error')).toMatchObject({ re: 7, code: 'UNKNOWN_KIND' })
    agent.ws.send('[1,2]')
    expect(await agent.next('error')).toMatchObject({ code: 'BAD_MESSAGE' })
    // frames are capped at 16 MiB: the service ends the channel (1009, or a reset while the
    // client is still sending)
    agent.ws.send(JSON.stringify({ t: 'hb', pad: 'x'.repeat(16 * 1024 * 1024) }))
    expect([1006, 1009]).toContain(await agent.closed)
  })
})

describe('show and revocation', () => {
  it('answers 409 while no machine is online', async () => {
    const t = await registerTenant(svc, operator)
    const res = await t.client.post('/agents/current/show')
    expect(res.status).toBe(409)
    expect(res.body).toMatchObject({ code: 'AGENT_OFFLINE', message: '登录机未在线，请先启动登录机' })
    expect((await t.client.get('/agents/current')).body).toEqual({ agent: null, required: true })
  })

  it('sends revoked and closes 4401 when the device is removed, unpaired or its user disabled', async () => {
    const t = await registerTenant(svc, operator)
    const ways: Array<[string, (d: { deviceId: string; token: string }) => Promise<void>]> = [
      [
        'removed by the administrator',
        async (d) => {
          expect((await t.client.delete(`/agents/devices/${d.deviceId}`)).status).toBe(204)
        },
      ],
      [
        'unpaired by the machine',
        async (d) => {
          const r = await fetch(`${svc.origin}/api/v1/agent/unpair`, { method: 'POST', headers: { Authorization: `Bearer ${d.token}` } })
          expect(r.status).toBe(204)
        },
      ],
      [
        'user disabled',
        async () => {
          dbExec(svc, `UPDATE users SET enabled = 0 WHERE username = '${t.username}'`, { settle: false })
        },
      ],
    ]
    for (const [what, revoke] of ways) {
      const d = await pairDevice(svc, t, `pc-${what.length}`)
      const agent = await connectAgent(svc, d.token)
      await revoke(d)
      expect(await agent.next('revoked', 5000).catch((e) => `${what}: ${e}`), what).toMatchObject({
        message: '登录机配对已失效，请重新登录',
      })
      expect(await agent.closed, what).toBe(4401)
      expect((await refusedUpgrade(svc, { Authorization: `Bearer ${d.token}` }))?.status, what).toBe(401)
    }
  })
})

describe('a member who only views the stores', () => {
  it('removes only their own machine, and loses it with the key', async () => {
    const t = await registerTenant(svc, operator)
    const dep = (await t.client.post('/departments', { name: '前台' })).body
    const username = `emp${randomBytes(3).toString('hex')}`
    const emp = (
      await t.client.postEncrypted('/employees', {
        name: '赵六',
        enabled: true,
        departmentId: dep.id,
        username,
        password: 'Password-1',
        roles: [],
      })
    ).body
    const roleId = `role${randomBytes(4).toString('hex')}`
    const at = new Date().toISOString()
    dbExec(
      svc,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${t.tenantId}', 'agent-user', '登录机使用人', 1, '["platforms.view"]', '${at}', '${at}');` +
        `INSERT INTO member_roles (tenant_id, user_id, role_id) VALUES ('${t.tenantId}', '${emp.id}', '${roleId}')`,
    )
    const member = { username, password: 'Password-1' }
    const own = await pairDevice(svc, member, 'member-pc')
    const bosses = await pairDevice(svc, t, 'boss-pc')
    const client = svc.client()
    expect((await client.login(username, 'Password-1')).status).toBe(204)
    expect((await client.delete(`/agents/devices/${bosses.deviceId}`)).status).toBe(403)
    expect((await client.delete(`/agents/devices/${own.deviceId}`)).status).toBe(204)
    expect((await t.client.get('/agents/devices')).body.items.map((d: any) => d.deviceName)).toEqual(['boss-pc'])

    const again = await pairDevice(svc, member, 'member-pc')
    const agent = await connectAgent(svc, again.token)
    dbExec(svc, `DELETE FROM member_roles WHERE role_id = '${roleId}'`, { settle: false })
    await agent.next('revoked', 5000)
    expect(await agent.closed).toBe(4401)
    expect(dbExec(svc, `SELECT revoke_reason FROM agent_devices WHERE id = '${again.deviceId}'`, { settle: false }).trim()).toBe(
      'permission-removed',
    )
  })
})

describe.skipIf(!testDatabase)('a second instance on the same PostgreSQL database', () => {
  let b: Service
  let dataB: string
  beforeAll(async () => {
    dataB = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
    copyFileSync(join(svc.dataDir, 'data.key'), join(dataB, 'data.key'))
    b = await startService({ dataDir: dataB, database: svc.database, adminUsername: svc.adminUsername, adminPassword: svc.adminPassword })
  })
  afterAll(async () => {
    await b?.cleanup()
    rmSync(dataB, { recursive: true, force: true })
  })

  it('delivers show and the take-over to a channel held by the other instance', async () => {
    const onA = await pairDevice(svc, boss, 'held-by-a')
    const agent = await connectAgent(svc, onA.token)
    const viaB = b.client()
    expect((await viaB.login(boss.username, boss.password)).status).toBe(204)
    expect((await viaB.get('/agents/current')).body.agent).toMatchObject({ online: true, deviceName: 'held-by-a' })
    expect((await viaB.post('/agents/current/show')).status).toBe(204)
    await agent.next('show', 3000)

    const onB = await pairDevice(b, boss, 'held-by-b')
    const newer = await connectAgent(b, onB.token)
    expect(await agent.next('superseded', 3000)).toMatchObject({ deviceName: 'held-by-b' })
    expect((await boss.client.get('/agents/current')).body.agent).toMatchObject({ online: true, deviceName: 'held-by-b' })
    // a removal on the other instance reaches the channel through its holder
    expect((await viaB.delete(`/agents/devices/${onA.deviceId}`)).status).toBe(204)
    await agent.next('revoked', 3000)
    expect(await agent.closed).toBe(4401)
    newer.close()
    await newer.closed
  })
})

describe('stopping the service', () => {
  it('closes open channels with 1001 and exits without waiting for them', async () => {
    const own = await startService()
    const t = await registerTenant(own, (await signInOperator(own)).client)
    const d = await pairDevice(own, t, 'pc')
    const agent = await connectAgent(own, d.token)
    const t0 = Date.now()
    const [code, exit] = await Promise.all([agent.closed, own.stop('SIGTERM')])
    expect(code).toBe(1001)
    expect(exit).toBe(0)
    expect(Date.now() - t0).toBeLessThan(5000)
    await own.cleanup()
  })
})

describe('failed channel attempts', () => {
  it('are limited per address', async () => {
    const own = await startService()
    const t = await registerTenant(own, (await signInOperator(own)).client)
    const d = await pairDevice(own, t, 'pc')
    expect(await refusedUpgrade(own, { Authorization: `Bearer ${d.token}` })).toBeNull() // a success is not counted
    for (let i = 0; i < 30; i++) expect((await refusedUpgrade(own, { Authorization: `Bearer wrong${i}` }))?.status).toBe(401)
    const locked = await refusedUpgrade(own, { Authorization: `Bearer ${d.token}` })
    expect(locked?.status).toBe(429)
    await own.cleanup()
  })
})
