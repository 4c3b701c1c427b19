// API keys: issuing, listing, delegation, and calls made with a key (the open interface).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { dbExec, signIn, signInOperator, sqlText, startService, testDatabase, type Client, type Service } from './harness'

let svc: Service
let operator: Client

const uid = () => randomBytes(3).toString('hex')
const T0 = "'2026-01-01T00:00:00Z'"
const future = () => new Date(Date.now() + 86_400_000).toISOString()

async function createKey(actor: Client, body: Record<string, unknown> = {}) {
  const res = await actor.post('/saas/api-keys', { name: `工具${uid()}`, scopes: ['catalog.read'], expiresAt: '', ...body })
  return { res, token: res.body?.token as string, id: res.body?.id as string }
}

function withKey(token: string, method = 'GET', path = '/games', json?: unknown, extra: Record<string, string> = {}) {
  return svc.client().request(method, path, { json, headers: { Authorization: `Bearer ${token}`, ...extra } })
}

/** A platform account holding exactly these keys (a platform role written as a fixture). */
async function platformAccount(keys: string[]) {
  const role = `pr-${uid()}`
  const username = `staff${uid()}`
  dbExec(
    svc,
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(role)}, ${sqlText(role)}, ${sqlText(role)}, 1, ${sqlText(JSON.stringify(keys))}, ${T0}, ${T0})`,
    { settle: false },
  )
  const res = await operator.postEncrypted('/saas/users', {
    username,
    displayName: '密钥管理员',
    password: 'Password-1',
    role: 'platform_user',
    tenantId: '',
    roles: [role],
    enabled: true,
  })
  expect(res.status, res.text).toBe(200)
  return signIn(svc, username, 'Password-1')
}

function databaseText(): string {
  if (testDatabase)
    return dbExec(
      svc,
      "SELECT string_agg(t::text, ' ') FROM (SELECT a::text AS t FROM api_keys a UNION ALL SELECT o::text FROM operation_logs o UNION ALL SELECT i::text FROM idempotency i) x",
      { settle: false },
    )
  const file = join(svc.dataDir, 'orv.db')
  return [file, `${file}-wal`]
    .filter(existsSync)
    .map((f) => readFileSync(f).toString('latin1'))
    .join('')
}

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('issuing keys', () => {
  it('answers the token once and keeps only its hash', async () => {
    const idem = randomBytes(8).toString('hex')
    const res = await operator.post(
      '/saas/api-keys',
      { name: '定时任务', scopes: ['catalog.read'], expiresAt: '' },
      { 'Idempotency-Key': idem },
    )
    expect(res.status, res.text).toBe(200)
    const { token, prefix, id } = res.body
    expect(token).toMatch(/^orv_[A-Za-z0-9_-]{43}$/)
    expect(prefix).toBe(token.slice(0, 12))
    expect(res.headers.get('cache-control')).toBe('no-store')

    const list = await operator.get('/saas/api-keys')
    expect(list.status).toBe(200)
    expect(list.text).not.toContain(token)
    expect(list.text).not.toMatch(/tokenHash|token_hash/)
    expect(list.body.items.find((k: any) => k.id === id)).toEqual({
      id,
      name: '定时任务',
      prefix,
      scopes: ['catalog.read'],
      enabled: true,
      lastUsedAt: '',
      expiresAt: '',
    })
    expect(list.body.scopes.map((s: any) => [s.id, s.grantable])).toEqual([
      ['catalog.read', true],
      ['catalog.write', true],
    ])
    expect((await withKey(token, 'GET', '/open/key')).status).toBe(200)
    expect(databaseText()).not.toContain(token.slice(4))
    expect(svc.output()).not.toContain(token.slice(4))
    const logged = dbExec(svc, "SELECT action FROM operation_logs WHERE action LIKE '新建 API 密钥 定时任务%'", { settle: false })
    expect(logged).toContain(`新建 API 密钥 定时任务（${prefix}…）`)
  })

  it.each([
    [{ name: '  ' }, '请填写名称'],
    [{ name: '名'.repeat(61) }, '名称最多60字'],
    [{ scopes: [] }, '请至少选择一项授权范围'],
    [{ scopes: ['catalog.read', 'orders.all'] }, '未知的授权范围：orders.all'],
    [{ expiresAt: '2020-01-01T00:00:00+08:00' }, '过期时间需晚于当前时间'],
    [{ expiresAt: '明天' }, '过期时间格式无效'],
  ])('refuses %o', async (body, message) => {
    const { res } = await createKey(operator, body)
    expect(res.status, res.text).toBe(400)
    expect(res.body.message).toBe(message)
  })

  it('stores the expiry in UTC', async () => {
    const { res, id } = await createKey(operator, { expiresAt: '2099-05-01T08:00:00+08:00' })
    expect(res.status, res.text).toBe(200)
    const list = await operator.get('/saas/api-keys')
    expect(list.body.items.find((k: any) => k.id === id).expiresAt).toMatch(/^2099-05-01T00:00:00(\.000)?Z$/)
  })

  it('nobody grants, edits, switches or deletes a key beyond what they hold', async () => {
    const staff = await platformAccount([
      'platform.api-keys.view',
      'platform.api-keys.manage',
      'platform.catalog.view',
      'platform.attributes.view',
    ])
    const scopes = (await staff.get('/saas/api-keys')).body.scopes
    expect(scopes.map((s: any) => [s.id, s.grantable])).toEqual([
      ['catalog.read', true],
      ['catalog.write', false],
    ])
    const refused = await createKey(staff, { scopes: ['catalog.write'] })
    expect(refused.res.status).toBe(403)
    expect(refused.res.body.message).toBe('不能授予自己没有的权限')

    const strong = await createKey(operator, { scopes: ['catalog.write'] })
    for (const res of [
      await staff.patch(`/saas/api-keys/${strong.id}`, { name: '改名', scopes: ['catalog.read'], expiresAt: '' }),
      await staff.patch(`/saas/api-keys/${strong.id}`, { enabled: false }),
      await staff.delete(`/saas/api-keys/${strong.id}`),
    ]) {
      expect(res.status, res.text).toBe(403)
      expect(res.body.message).toBe('不能授予自己没有的权限')
    }
    expect((await withKey(strong.token)).status).toBe(200)

    const own = await createKey(staff)
    expect(own.res.status, own.res.text).toBe(200)
    const widen = await staff.patch(`/saas/api-keys/${own.id}`, { name: '扩权', scopes: ['catalog.write'], expiresAt: '' })
    expect(widen.status).toBe(403)
    const viewer = await platformAccount(['platform.api-keys.view'])
    expect((await viewer.get('/saas/api-keys')).status).toBe(200)
    expect((await createKey(viewer)).res.status).toBe(403)
  })
})

describe('calls with a key', () => {
  it('reads what the scope allows, with the same answer as a session', async () => {
    const { token } = await createKey(operator)
    const bySession = await operator.get('/games')
    const byKey = await withKey(token)
    expect(byKey.status, byKey.text).toBe(200)
    expect(byKey.body).toEqual(bySession.body)

    const write = await withKey(token, 'POST', '/games', { name: `游戏${uid()}`, code: '', enabled: true })
    expect(write.status).toBe(403)
    expect(write.body.code).toBe('API_KEY_SCOPE')

    // a route closed to keys, even with a valid session cookie riding along
    const closed = await operator.request('GET', '/saas/users', { headers: { Authorization: `Bearer ${token}` } })
    expect(closed.status).toBe(403)
    expect(closed.body.code).toBe('API_KEY_NOT_ACCEPTED')

    const me = await withKey(token, 'GET', '/open/key')
    expect(me.status).toBe(200)
    expect(me.body).toMatchObject({ prefix: token.slice(0, 12), scopes: ['catalog.read'], expiresAt: '' })
    const session = await operator.get('/open/key')
    expect(session.status).toBe(403)
    expect(session.body.message).toBe('仅限 API 密钥调用')
  })

  it('refuses malformed, unknown, disabled, expired and deleted keys alike', async () => {
    const disabled = await createKey(operator)
    expect((await operator.patch(`/saas/api-keys/${disabled.id}`, { enabled: false })).status).toBe(204)
    const expired = await createKey(operator, { expiresAt: future() })
    dbExec(svc, `UPDATE api_keys SET expires_at = '2020-01-01T00:00:00Z' WHERE id = ${sqlText(expired.id)}`)
    const deleted = await createKey(operator)
    expect((await operator.delete(`/saas/api-keys/${deleted.id}`)).status).toBe(204)
    const unknown = `orv_${randomBytes(32).toString('base64url')}`
    for (const header of [
      'Bearer',
      'Bearer abc',
      `Basic ${disabled.token}`,
      `Bearer ${unknown}`,
      `Bearer ${disabled.token}`,
      `Bearer ${expired.token}`,
      `Bearer ${deleted.token}`,
    ]) {
      const res = await svc.client().request('GET', '/games', { headers: { Authorization: header } })
      expect(res.status, header).toBe(401)
      expect(res.body).toMatchObject({ code: 'API_KEY_INVALID', message: 'API 密钥无效、已停用或已过期' })
    }
  })

  it('a switched-off key is refused on the very next call', async () => {
    const { token, id } = await createKey(operator)
    expect((await withKey(token)).status).toBe(200)
    expect((await operator.patch(`/saas/api-keys/${id}`, { enabled: false })).status).toBe(204)
    expect((await withKey(token)).status).toBe(401)
    expect((await operator.patch(`/saas/api-keys/${id}`, { enabled: true })).status).toBe(204)
    expect((await withKey(token)).status).toBe(200)
  })

  it('writes with a catalog.write key while the catalogue is open, naming the key in the log', async () => {
    const { token, res } = await createKey(operator, { name: '目录同步', scopes: ['catalog.write'] })
    const name = `游戏${uid()}`
    const body = { name, code: '', enabled: true, vendor: '', iconUrl: '', coverUrl: '', fieldSettings: {} }
    dbExec(svc, "DELETE FROM settings WHERE key = 'catalog_locked'; INSERT INTO settings (key, value) VALUES ('catalog_locked', 'true')")
    const locked = await withKey(token, 'POST', '/games', body)
    expect(locked.status).toBe(403)
    dbExec(svc, "DELETE FROM settings WHERE key = 'catalog_locked'")
    const made = await withKey(token, 'POST', '/games', body, { 'Idempotency-Key': randomBytes(8).toString('hex') })
    expect(made.status, made.text).toBe(200)
    const rows = dbExec(svc, `SELECT operator_id || '|' || operator_name FROM operation_logs WHERE action LIKE ${sqlText(`%${name}%`)}`, {
      settle: false,
    })
    expect(rows).toContain(`apikey-${res.body.id}|API 密钥「目录同步」`)
    const list = await operator.get('/saas/api-keys')
    expect(list.body.items.find((k: any) => k.id === res.body.id).lastUsedAt).toMatch(/^\d{4}-\d\d-\d\dT/)
  })
})

describe.skipIf(!testDatabase)('two instances on one PostgreSQL database', () => {
  it('a key switched off on one instance is refused on the other within a second', async () => {
    const dataB = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
    copyFileSync(join(svc.dataDir, 'data.key'), join(dataB, 'data.key'))
    const b = await startService({
      dataDir: dataB,
      database: svc.database,
      adminUsername: svc.adminUsername,
      adminPassword: svc.adminPassword,
    })
    try {
      const { token, id } = await createKey(operator)
      const onB = () => b.client().request('GET', '/games', { headers: { Authorization: `Bearer ${token}` } })
      expect((await onB()).status).toBe(200)
      expect((await operator.patch(`/saas/api-keys/${id}`, { enabled: false })).status).toBe(204)
      await new Promise((r) => setTimeout(r, 1100))
      expect((await onB()).status).toBe(401)
    } finally {
      await b.cleanup()
      rmSync(dataB, { recursive: true, force: true })
    }
  })
})

// Last: the refused calls count against this address for 15 minutes.
describe('refused keys', () => {
  it('the 101st bad token from one address within 15 minutes answers 429', async () => {
    const bad = `orv_${randomBytes(32).toString('base64url')}`
    let last = 0
    for (let i = 0; i < 101; i++) last = (await withKey(bad)).status
    expect(last).toBe(429)
  })
})
