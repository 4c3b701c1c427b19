// Tenants administration over HTTP: creation with the first administrator,
// editing and switching off, the two stages of deletion, the purge job (every
// trace of the tenant gone but the operation log), access by permission, and
// the list's cache against the database.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { backendName, dbExec, signIn, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let operatorPassword: string

const uid = () => randomBytes(3).toString('hex')
const T0 = "'2026-01-01T00:00:00Z'"
const sql = (text: string) => dbExec(svc, text, { settle: false }).trim()

async function createTenant(body: Record<string, unknown> = {}) {
  const loginUsername = `adm${uid()}`
  const loginPassword = `Pw-${uid()}${uid()}`
  const name = (body.name as string) ?? `租户${uid()}`
  const res = await operator.postEncrypted('/saas/tenants', {
    name,
    enabled: true,
    customerService: false,
    loginUsername,
    loginPassword,
    ...body,
  })
  expect(res.status, res.text).toBe(201)
  return { id: res.body.id as string, code: res.body.code as string, name, loginUsername, loginPassword }
}

async function listed(c: Client = operator) {
  const res = await c.get('/saas/tenants')
  expect(res.status, res.text).toBe(200)
  return res.body.items as any[]
}

function platformUser(keys: string[]) {
  const roleId = `pr-${uid()}`
  const userId = `pu-${uid()}`
  const username = `pu${uid()}`
  const password = `Pw-${uid()}${uid()}`
  dbExec(
    svc,
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(roleId)}, ${sqlText(roleId)}, ${sqlText('角色' + roleId)}, 1, ${sqlText(JSON.stringify(keys))}, ${T0}, ${T0})`,
    { settle: false },
  )
  return { roleId, userId, username, password }
}

async function createPlatformUser(keys: string[]) {
  const p = platformUser(keys)
  const res = await operator.postEncrypted('/saas/users', {
    displayName: '运营',
    role: 'platform_user',
    password: p.password,
    tenantId: '',
    roles: [p.roleId],
    username: p.username,
  })
  expect(res.status, res.text).toBe(200)
  return signIn(svc, p.username, p.password)
}

const oplogCount = (action: string) => Number(sql(`SELECT COUNT(*) FROM operation_logs WHERE action = ${sqlText(action)}`))

beforeAll(async () => {
  svc = await startService()
  const op = await signInOperator(svc)
  operator = op.client
  operatorPassword = op.password
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('creating a tenant', () => {
  it('refuses plain JSON and bad bodies with their messages', async () => {
    const plain = await operator.post('/saas/tenants', { name: 'x' })
    expect(plain.status).toBe(415)
    expect(plain.body.message).toBe('请求必须加密发送')
    const taken = (await createTenant()).loginUsername
    const good = { name: '甲', enabled: true, customerService: false, loginUsername: `u${uid()}`, loginPassword: 'Password1' }
    const cases: [Record<string, unknown>, number, string][] = [
      [{ name: '  ' }, 400, '请输入租户名称'],
      [{ name: '名'.repeat(81) }, 400, '租户名称最多80字'],
      [{ loginUsername: undefined }, 400, '请输入登录账号'],
      [{ loginUsername: '1abc' }, 400, '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -'],
      [{ loginPassword: '1234567' }, 400, '密码需为 8–72 字节'],
      [{ loginPassword: 'x'.repeat(73) }, 400, '密码需为 8–72 字节'],
      [{ loginUsername: taken }, 409, '登录账号已存在'],
    ]
    for (const [patch, status, message] of cases) {
      const res = await operator.postEncrypted('/saas/tenants', { ...good, ...patch })
      expect([res.status, res.body?.message], JSON.stringify(patch)).toEqual([status, message])
    }
    const unknown = await operator.postEncrypted('/saas/tenants', { ...good, code: 'T1' })
    expect(unknown.status).toBe(400)
  })

  it('gives the next code, a binding code, the administrator defaults and the enabled presets', async () => {
    const previous = (await operator.get('/saas/tenant-admin-defaults')).body.permissions
    expect((await operator.put('/saas/tenant-admin-defaults', { permissions: ['account.view', 'account.create'] })).status).toBe(204)
    const preset = (id: string, name: string, enabled: boolean) =>
      `{"id":"default-${id}","name":"${name}","description":"","enabled":${enabled},"permissions":["account.view"]}`
    dbExec(
      svc,
      `INSERT INTO settings (key, value) VALUES ('tenant_role_defaults', '[${preset('a', '客服', true)},${preset('b', '停用的', false)}]') ON CONFLICT (key) DO UPDATE SET value = excluded.value`,
      { settle: false },
    )
    const before = Number(sql(`SELECT value FROM sequences WHERE name = 'tenant_code'`) || 0)
    const t = await createTenant({ customerService: true })
    expect(t.code).toBe(`T${String(before + 1).padStart(6, '0')}`)
    const row = (await listed()).find((r) => r.id === t.id)
    expect(row).toMatchObject({
      name: t.name,
      code: t.code,
      enabled: true,
      customerService: true,
      loginUsername: t.loginUsername,
      isSuperAdmin: false,
      permissions: ['account.create', 'account.view'],
    })
    expect(row.bindingCode).toMatch(/^[23456789ABCDEFGHJKMNPQRSTUVWXYZ]{12}$/)
    expect(sql(`SELECT name FROM tenant_roles WHERE tenant_id = ${sqlText(t.id)}`)).toBe('客服')
    expect(oplogCount(`新增租户 ${t.name}（${t.code}）`)).toBe(1)
    const admin = await signIn(svc, t.loginUsername, t.loginPassword)
    expect((await admin.get('/auth/me')).body.tenantId).toBe(t.id)
    // newest first
    expect((await listed())[0].id).toBe(t.id)
    expect((await operator.put('/saas/tenant-admin-defaults', { permissions: previous })).status).toBe(204)
  })
})

describe('editing a tenant', () => {
  it('changes name, enabled and the customer-service switch; never the code', async () => {
    const t = await createTenant()
    const withCode = await operator.patchEncrypted(`/saas/tenants/${t.id}`, {
      name: 'x',
      enabled: true,
      customerService: false,
      code: 'T9',
    })
    expect(withCode.status).toBe(400)
    const res = await operator.patchEncrypted(`/saas/tenants/${t.id}`, { name: `${t.name}改`, enabled: true, customerService: true })
    expect(res.status, res.text).toBe(200)
    expect(res.body).toMatchObject({ name: `${t.name}改`, code: t.code, customerService: true })
    expect(oplogCount(`修改租户 ${t.name}改（${t.code}）：名称 ${t.name} → ${t.name}改，开通客服系统`)).toBe(1)
    const missing = await operator.patchEncrypted(`/saas/tenants/nope`, { name: 'x', enabled: true, customerService: false })
    expect(missing.status).toBe(404)
  })

  it('switching off shuts the tenant out at once, switching on lets it back', async () => {
    const t = await createTenant()
    const admin = await signIn(svc, t.loginUsername, t.loginPassword)
    const enterer = await createPlatformUser(['platform.tenant.enter'])
    const offered = async () => ((await enterer.get('/auth/workspaces')).body.items as any[]).some((w) => w.tenantId === t.id)
    expect(await offered()).toBe(true)
    const set = (enabled: boolean) => operator.patchEncrypted(`/saas/tenants/${t.id}`, { name: t.name, enabled, customerService: false })
    expect((await set(false)).status).toBe(200)
    const write = await admin.post('/departments', { name: `部${uid()}` })
    expect([write.status, write.body.code]).toEqual([403, 'WORKSPACE_UNAVAILABLE'])
    await new Promise((r) => setTimeout(r, 1100))
    expect((await admin.get('/departments')).status).toBe(403)
    const signin = await svc.client().login(t.loginUsername, t.loginPassword)
    expect(signin.status).toBe(403)
    expect(signin.body.message).toMatch(/停用/)
    expect(await offered()).toBe(false)
    expect((await set(true)).status).toBe(200)
    expect((await admin.post('/departments', { name: `部${uid()}` })).status).toBeLessThan(300)
    expect((await svc.client().login(t.loginUsername, t.loginPassword)).status).toBe(204)
    expect(await offered()).toBe(true)
  })
})

describe('deleting a tenant', () => {
  it('checks the typed name and the password, limits and records wrong passwords', async () => {
    const t = await createTenant({ name: `Acme${uid()}` })
    const del = (body: unknown) => operator.postEncrypted(`/saas/tenants/${t.id}/delete`, body)
    const cases: [Record<string, string>, number, string][] = [
      [{ confirmName: t.name.toUpperCase(), password: operatorPassword }, 400, '租户名称不一致'],
      [{ confirmName: `${t.name.slice(0, 2)} ${t.name.slice(2)}`, password: operatorPassword }, 400, '租户名称不一致'],
      [{ confirmName: t.name, password: 'wrong-password' }, 400, '当前登录密码不正确'],
    ]
    for (const [body, status, message] of cases) {
      const res = await del(body)
      expect([res.status, res.body?.message], JSON.stringify(body)).toEqual([status, message])
    }
    expect(
      Number(
        sql(
          `SELECT COUNT(*) FROM operation_logs WHERE result = 'failure' AND action = ${sqlText(`删除租户 ${t.name}（${t.code}）：密码错误`)}`,
        ),
      ),
    ).toBe(1)
    // A replayed body is refused.
    const token = await operator.jwe({ confirmName: ` ${t.name} `, password: operatorPassword })
    const send = () =>
      operator.request('POST', `/saas/tenants/${t.id}/delete`, { body: token, headers: { 'Content-Type': 'application/jose' } })
    expect((await send()).status).toBe(204)
    expect((await send()).status).not.toBe(204)
    expect((await del({ confirmName: t.name, password: operatorPassword })).status).toBe(404)
  })

  it('refuses the sixth wrong password within the window with 429', async () => {
    const limited = await createPlatformUser(['platform.tenants.delete'])
    const t = await createTenant()
    const statuses: number[] = []
    for (let i = 0; i < 6; i++)
      statuses.push((await limited.postEncrypted(`/saas/tenants/${t.id}/delete`, { confirmName: t.name, password: 'nope-nope' })).status)
    expect(statuses).toEqual([400, 400, 400, 400, 400, 429])
  })

  it("moves the tenant to the deleted list and ends its members' access", async () => {
    const t = await createTenant()
    const admin = await signIn(svc, t.loginUsername, t.loginPassword)
    const enterer = await createPlatformUser(['platform.tenant.enter'])
    expect((await enterer.post('/auth/tenant', { tenantId: t.id })).status).toBe(204)
    expect(oplogCount(`进入租户工作台 ${t.name}（${t.code}）`)).toBe(1)
    const res = await operator.postEncrypted(`/saas/tenants/${t.id}/delete`, { confirmName: t.name, password: operatorPassword })
    expect(res.status, res.text).toBe(204)
    expect((await listed()).some((r) => r.id === t.id)).toBe(false)
    const deleted = (await operator.get('/saas/tenants/deleted')).body.items as any[]
    const row = deleted.find((r) => r.id === t.id)
    expect(row.deletedAt).toMatch(/Z$/)
    expect(row.deletedBy).toBeTruthy()
    expect((await admin.get('/auth/me')).status).toBe(401)
    const again = await svc.client().login(t.loginUsername, t.loginPassword)
    expect([again.status, again.body.message]).toEqual([403, '该租户已删除'])
    const me = await enterer.get('/auth/me')
    expect(me.status).toBe(200)
    expect(me.body.workspace).toBe('platform')
    expect((await enterer.post('/auth/tenant', { tenantId: t.id })).status).toBe(403)
    const perms = await operator.put(`/saas/tenants/${t.id}/permissions`, { permissions: [] })
    expect(perms.status).toBe(404)
    const patch = await operator.patchEncrypted(`/saas/tenants/${t.id}`, { name: t.name, enabled: true, customerService: false })
    expect(patch.status).toBe(404)
  })
})

describe('purging a tenant', () => {
  it('refuses an active tenant, then removes every trace but the operation log', async () => {
    const t = await createTenant({ customerService: true })
    const bindingCode = (await listed()).find((r) => r.id === t.id).bindingCode as string
    const admin = await signIn(svc, t.loginUsername, t.loginPassword)
    // Data of the tenant, made the way users make it.
    const dept = (await admin.post('/departments', { name: `仓库${uid()}`, parentId: '', enabled: true })).body
    const clerkName = `clerk${uid()}`
    const emp = await admin.postEncrypted('/employees', {
      name: '店员',
      enabled: true,
      departmentId: dept.id,
      username: clerkName,
      password: `Pw-${uid()}${uid()}`,
      roles: [],
    })
    expect(emp.status, emp.text).toBeLessThan(300)
    expect((await admin.post('/dictionary-items', { id: 'tag1', type: 'account_tag', label: '标签', enabled: true })).status).toBeLessThan(
      300,
    )
    expect((await admin.post('/role-permissions/roles', { name: `角色${uid()}`, description: '' })).status).toBeLessThan(300)
    await admin.post('/navigation/recent', { path: '/inventory' })
    // A table added later needs no list: the purge finds it by its tenant_id column.
    const extra = `zz_extra_${uid()}`
    sql(`CREATE TABLE ${extra} (id TEXT PRIMARY KEY, tenant_id TEXT NOT NULL, note TEXT NOT NULL)`)
    sql(`INSERT INTO ${extra} (id, tenant_id, note) VALUES ('x1', ${sqlText(t.id)}, ${sqlText(clerkName)})`)

    const purge = (body: unknown) => operator.postEncrypted(`/saas/tenants/${t.id}/purge`, body)
    const active = await purge({ confirmName: t.name, password: operatorPassword })
    expect([active.status, active.body.message]).toEqual([409, '请先删除租户'])
    expect((await operator.postEncrypted(`/saas/tenants/${t.id}/delete`, { confirmName: t.name, password: operatorPassword })).status).toBe(
      204,
    )
    expect((await purge({ confirmName: t.name, password: 'wrong-password' })).status).toBe(400)
    expect((await purge({ confirmName: t.name, password: operatorPassword })).status).toBe(204)
    expect((await listed()).some((r) => r.id === t.id)).toBe(false)
    expect(((await operator.get('/saas/tenants/deleted')).body.items as any[]).some((r) => r.id === t.id)).toBe(false)
    expect((await purge({ confirmName: t.name, password: operatorPassword })).status).toBe(404)

    await svc.runJobs()
    expect(sql(`SELECT COUNT(*) FROM tenants WHERE id = ${sqlText(t.id)}`)).toBe('0')
    const needles = [t.id, t.code, bindingCode, t.loginUsername, clerkName]
    const holders = sweep(needles)
    expect(holders).toEqual(['operation_logs'])
    expect(
      Number(sql(`SELECT COUNT(*) FROM operation_logs WHERE action LIKE ${sqlText(`彻底删除租户完成 ${t.name}（${t.code}）：共删除 %`)}`)),
    ).toBe(1)
    expect(oplogCount(`新增租户 ${t.name}（${t.code}）`)).toBe(1)
    // The sign-in name is free again.
    const reuse = await operator.postEncrypted('/saas/tenants', {
      name: `重建${uid()}`,
      enabled: true,
      customerService: false,
      loginUsername: t.loginUsername,
      loginPassword: t.loginPassword,
    })
    expect(reuse.status, reuse.text).toBe(201)
  })
})

describe('access', () => {
  it('gives each key its routes and answers 403 in a tenant workspace', async () => {
    const t = await createTenant()
    const viewer = await createPlatformUser(['platform.tenants.view'])
    const manager = await createPlatformUser(['platform.tenants.manage'])
    const admin = await signIn(svc, t.loginUsername, t.loginPassword)
    expect((await viewer.get('/saas/tenants')).status).toBe(200)
    expect((await viewer.get('/saas/tenants/deleted')).status).toBe(200)
    expect((await viewer.patchEncrypted(`/saas/tenants/${t.id}`, { name: t.name, enabled: true, customerService: false })).status).toBe(403)
    expect((await manager.patchEncrypted(`/saas/tenants/${t.id}`, { name: t.name, enabled: true, customerService: true })).status).toBe(200)
    expect((await manager.postEncrypted(`/saas/tenants/${t.id}/delete`, { confirmName: t.name, password: 'x' })).status).toBe(403)
    for (const [method, path] of [
      ['GET', '/saas/tenants'],
      ['GET', '/saas/tenants/deleted'],
      ['POST', '/saas/tenants'],
      ['PATCH', `/saas/tenants/${t.id}`],
      ['POST', `/saas/tenants/${t.id}/delete`],
      ['POST', `/saas/tenants/${t.id}/purge`],
    ]) {
      const res = method === 'GET' ? await admin.get(path) : await admin.encrypted(method, path, {})
      expect(res.status, `${method} ${path}`).toBe(403)
    }
  })
})

describe('the cached list', () => {
  it('equals a list read from the database after each kind of change', async () => {
    const fromDb = () =>
      sql(
        `SELECT id || '|' || name || '|' || enabled FROM tenants WHERE deleted_at IS NULL AND purge_state = '' ORDER BY created_at DESC, id DESC`,
      )
        .split('\n')
        .filter(Boolean)
    const fromApi = async () => (await listed()).map((r) => `${r.id}|${r.name}|${r.enabled ? 1 : 0}`)
    const a = await createTenant()
    const b = await createTenant()
    expect(await fromApi()).toEqual(fromDb())
    await operator.patchEncrypted(`/saas/tenants/${a.id}`, { name: `${a.name}新`, enabled: false, customerService: false })
    expect(await fromApi()).toEqual(fromDb())
    // The administrator's sign-in name changed elsewhere (user administration).
    sql(`UPDATE users SET username = ${sqlText(a.loginUsername + 'x')} WHERE username = ${sqlText(a.loginUsername)}`)
    expect((await listed()).find((r) => r.id === a.id).loginUsername).toBe(a.loginUsername + 'x')
    await operator.postEncrypted(`/saas/tenants/${b.id}/delete`, { confirmName: b.name, password: operatorPassword })
    expect(await fromApi()).toEqual(fromDb())
  })
})

// The tables any of whose text columns holds one of the needles.
function sweep(needles: string[]): string[] {
  const columns: [string, string][] =
    backendName === 'sqlite'
      ? sql(
          `SELECT m.name || '|' || p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND (p.type LIKE '%TEXT%' OR p.type = '')`,
        )
          .split('\n')
          .filter(Boolean)
          .map((l) => l.split('|') as [string, string])
      : sql(
          `SELECT table_name || '|' || column_name FROM information_schema.columns WHERE table_schema = current_schema() AND data_type IN ('text', 'character varying')`,
        )
          .split('\n')
          .filter(Boolean)
          .map((l) => l.split('|') as [string, string])
  const cond = needles.map((n) => `instr(%c, ${sqlText(n)}) > 0`)
  const parts = columns.map(([t, c]) => {
    const col = `"${c}"`
    const where = cond
      .map((x) => (backendName === 'sqlite' ? x.replace('%c', col) : x.replace('instr(%c, ', `strpos(${col}, `)))
      .join(' OR ')
    return `SELECT '${t}' WHERE EXISTS (SELECT 1 FROM "${t}" WHERE ${where})`
  })
  const found = new Set<string>()
  for (let i = 0; i < parts.length; i += 100) {
    const out = sql(parts.slice(i, i + 100).join(' UNION ALL '))
    for (const l of out.split('\n').filter(Boolean)) found.add(l)
  }
  return [...found].sort()
}
