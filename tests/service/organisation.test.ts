// Tenant reference data: departments, employees, dictionary items, and the
// isolation between tenants.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'
import { JPEG, PNG, WEBP, png } from './pictures'

let svc: Service
let operator: Client
let a: Client
let b: Client

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  a = (await registerTenant(svc, operator)).client
  b = (await registerTenant(svc, operator)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('departments', () => {
  it('creates a tree and refuses cycles, unknown parents and in-use deletes', async () => {
    const top = (await a.post('/departments', { name: '总部', parentId: '', enabled: true })).body
    expect(top).toMatchObject({ name: '总部', parentId: '', enabled: true })
    const child = (await a.post('/departments', { name: '销售部', parentId: top.id, enabled: true })).body
    expect((await a.patch(`/departments/${top.id}`, { parentId: child.id })).status).toBe(400)
    expect((await a.patch(`/departments/${top.id}`, { parentId: top.id })).status).toBe(400)
    expect((await a.post('/departments', { name: 'x', parentId: 'nope' })).status).toBe(400)
    expect((await a.post('/departments', { name: '  ' })).status).toBe(400)
    expect((await a.delete(`/departments/${top.id}`)).status).toBe(409)
    expect((await a.get('/departments')).body.items.map((d: any) => d.name)).toEqual(['总部', '销售部'])
    expect((await a.delete(`/departments/${child.id}`)).status).toBe(204)
  })

  it('keeps each tenant to its own records', async () => {
    const dep = (await a.post('/departments', { name: '甲部门' })).body
    expect((await b.get('/departments')).body.items).toEqual([])
    expect((await b.patch(`/departments/${dep.id}`, { name: '改名' })).status).toBe(404)
    expect((await b.delete(`/departments/${dep.id}`)).status).toBe(404)
    expect((await a.get('/departments')).body.items.find((d: any) => d.id === dep.id).name).toBe('甲部门')
    // the operator's platform workspace has no tenant collections
    expect((await operator.get('/departments')).status).toBe(403)
  })
})

describe('employees', () => {
  it('creates a sign-in account in the tenant and disables it', async () => {
    const dep = (await a.post('/departments', { name: '仓库' })).body
    const username = `emp${randomBytes(3).toString('hex')}`
    const created = await a.postEncrypted('/employees', {
      name: '王五',
      enabled: true,
      departmentId: dep.id,
      username,
      password: 'Password-1',
      roles: [],
    })
    expect(created.status).toBe(200)
    expect(created.body).toMatchObject({ name: '王五', displayName: '王五', username, enabled: true, departmentId: dep.id, roles: [] })
    expect(created.body).not.toHaveProperty('password')
    const emp = await signIn(svc, username, 'Password-1')
    const me = (await emp.get('/auth/me')).body
    expect(me).toMatchObject({ workspace: 'tenant', isAdmin: false, permissions: [], userRole: 'employee' })
    expect(me.actorId).toBe(created.body.id)
    // an employee without keys reaches nothing
    expect((await emp.get('/departments')).status).toBe(403)
    expect((await emp.postEncrypted('/employees', { name: 'x' })).status).toBe(403)
    // duplicates and validation
    expect((await a.postEncrypted('/employees', { name: '重复', departmentId: dep.id, username, password: 'Password-1' })).status).toBe(409)
    expect((await a.postEncrypted('/employees', { name: '无密码', departmentId: dep.id, username: 'nopass1' })).status).toBe(400)
    expect(
      (await a.postEncrypted('/employees', { name: '无部门', departmentId: '', username: 'nodep12', password: 'Password-1' })).status,
    ).toBe(400)
    // disabling ends the session and sign-in
    expect((await a.patchEncrypted(`/employees/${created.body.id}`, { enabled: false })).status).toBe(200)
    expect((await emp.get('/auth/me')).status).toBe(401)
    expect((await svc.client().login(username, 'Password-1')).status).toBe(403)
    // another tenant cannot touch it
    expect((await b.patchEncrypted(`/employees/${created.body.id}`, { enabled: true })).status).toBe(404)
  })
})

describe('organisation writes', () => {
  it('refuse fields they do not know and store nothing', async () => {
    const t = (await registerTenant(svc, operator)).client
    const dep = (await t.post('/departments', { name: '字段' })).body
    const emp = (
      await t.postEncrypted('/employees', {
        name: '字段员工',
        departmentId: dep.id,
        username: `fd${randomBytes(3).toString('hex')}`,
        password: 'Password-1',
      })
    ).body
    await t.post('/dictionary-items', { id: 'field-1', type: 'guarantee', label: '字段' })
    const writes: Array<[string, string, Record<string, unknown>]> = [
      ['POST', '/departments', { name: '未知字段部门' }],
      ['PATCH', `/departments/${dep.id}`, { name: '未知字段部门' }],
      ['POST', '/employees', { name: '未知', departmentId: dep.id, username: 'unknownfield', password: 'Password-1' }],
      ['PATCH', `/employees/${emp.id}`, { name: '未知' }],
      ['POST', '/dictionary-items', { id: 'field-2', type: 'guarantee', label: '未知' }],
      ['PATCH', '/dictionary-items/field-1', { label: '未知' }],
    ]
    for (const [method, path, body] of writes) {
      const res = path.startsWith('/employees')
        ? await t.encrypted(method, path, { ...body, note: 'x' })
        : await t.request(method, path, { json: { ...body, note: 'x' } })
      expect([method, path, res.status, res.body?.code]).toEqual([method, path, 400, 'UNKNOWN_FIELD'])
    }
    const names = [
      ...(await t.get('/departments')).body.items.map((d: any) => d.name),
      ...(await t.get('/employees')).body.items.map((e: any) => e.name),
      ...(await t.get('/dictionary-items?includeDeleted=true')).body.items.map((i: any) => i.label),
    ]
    expect(names).not.toContain('未知字段部门')
    expect(names).not.toContain('未知')
  })
})

describe('employees shared with the platform or other tenants', () => {
  const now = '2026-01-01T00:00:00.000Z'

  // An employee of tenant a whose user is also given something a does not own.
  async function sharedEmployee(share: (userId: string, tag: string) => string) {
    const tag = randomBytes(3).toString('hex')
    const dep = (await a.post('/departments', { name: `共享${tag}` })).body
    const username = `sh${tag}`
    const made = (
      await a.postEncrypted('/employees', { name: '共享员工', departmentId: dep.id, username, password: 'Password-1', roles: [] })
    ).body
    dbExec(svc, share(made.id, tag))
    return { made, username, tag }
  }
  const shares: Array<[string, (userId: string, tag: string) => string]> = [
    [
      'a platform role',
      (id, tag) =>
        `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('pr-${tag}', 'ops-${tag}', '运营${tag}', 1, '["platform.catalog.view"]', '${now}', '${now}'); INSERT INTO user_platform_roles (user_id, role_id) VALUES ('${id}', 'pr-${tag}')`,
    ],
    [
      'a membership of another tenant',
      (id) =>
        `INSERT INTO memberships (user_id, tenant_id, is_admin, actor_id, created_at) VALUES ('${id}', (SELECT id FROM tenants WHERE id <> (SELECT tenant_id FROM memberships WHERE user_id = '${id}') ORDER BY created_at LIMIT 1), 0, '${id}', '${now}')`,
    ],
  ]

  it.each(shares)('refuses taking over a user with %s but lets the tenant edit its own record', async (_, share) => {
    const { made, username, tag } = await sharedEmployee(share)
    const refusals: Array<[string, Record<string, unknown>]> = [
      ['password', { password: 'Taken-over-1' }],
      ['username', { username: `taken${tag}` }],
      ['enabled', { enabled: false }],
      ['roles', { roles: [] as string[] }],
      ['avatar', { avatar: 'builtin:03' }],
    ]
    dbExec(
      svc,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('tr-${tag}', (SELECT tenant_id FROM employees WHERE id = '${made.id}'), 'tr${tag}', '角色${tag}', 1, '[]', '${now}', '${now}')`,
      { settle: false },
    )
    refusals[3][1].roles = [`tr-${tag}`]
    for (const [field, body] of refusals) {
      const res = await a.patchEncrypted(`/employees/${made.id}`, body)
      expect(res.status, field).toBe(403)
      expect(res.body.message, field).toMatch(/平台/)
    }
    // the record as the editor sends it back, with a new name and department: the tenant's own
    const dep2 = (await a.post('/departments', { name: `调入${tag}` })).body
    const edited = await a.patchEncrypted(`/employees/${made.id}`, { ...made, name: '改名员工', departmentId: dep2.id, password: '' })
    expect(edited.status).toBe(200)
    expect(edited.body).toMatchObject({ name: '改名员工', departmentId: dep2.id, username, enabled: true, roles: [] })
    // still the user's own password; deleting ends only the membership
    await signIn(svc, username, 'Password-1')
    expect((await a.delete(`/employees/${made.id}`)).status).toBe(204)
    expect(dbExec(svc, `SELECT enabled FROM users WHERE id = '${made.id}'`, { settle: false }).trim()).toBe('1')
  })

  it("still lets the tenant reset its own employee's password", async () => {
    const dep = (await a.post('/departments', { name: '自有' })).body
    const username = `own${randomBytes(3).toString('hex')}`
    const made = (await a.postEncrypted('/employees', { name: '自有员工', departmentId: dep.id, username, password: 'Password-1' })).body
    expect((await a.patchEncrypted(`/employees/${made.id}`, { password: 'Password-2', enabled: true })).status).toBe(200)
    await signIn(svc, username, 'Password-2')
    expect((await a.delete(`/employees/${made.id}`)).status).toBe(204)
    expect((await svc.client().login(username, 'Password-2')).status).not.toBe(204)
  })
})

describe('employee avatars', () => {
  it('takes built-in pictures only (uploads go through the personal centre)', async () => {
    const dep = (await a.post('/departments', { name: '头像' })).body
    const username = `av${randomBytes(3).toString('hex')}`
    const emp = (await a.postEncrypted('/employees', { name: '头像员工', departmentId: dep.id, username, password: 'Password-1' })).body
    const dataUrl = (type: string, bytes: Buffer) => `data:image/${type};base64,${bytes.toString('base64')}`
    // [avatar, accepted]
    const cases: Array<[string, boolean]> = [
      ['builtin:01', true],
      ['builtin:12', true],
      ['', true],
      [dataUrl('png', PNG), false],
      [dataUrl('jpeg', JPEG), false],
      [dataUrl('webp', WEBP), false],
      ['https://cdn.example.com/a.png', false],
      ['builtin:00', false],
      ['builtin:13', false],
      ['builtin:1', false],
      ['javascript:x', false],
      ['data:image/svg+xml;base64,PHN2Zy8+', false],
      [dataUrl('png', png(0, 0)), false],
    ]
    for (const [avatar, accepted] of cases) {
      const res = await a.patchEncrypted(`/employees/${emp.id}`, { avatar })
      expect(res.status, avatar.slice(0, 40)).toBe(accepted ? 200 : 400)
      if (accepted) expect(res.body.avatar).toBe(avatar)
      else expect(res.body.message).toBe('员工头像只能选择内置头像 builtin:01 到 builtin:12')
    }
  })
})

describe('employee writes', () => {
  it('travel as JWE only and check passwords, names and roles', async () => {
    const dep = (await a.post('/departments', { name: `写入${randomBytes(2).toString('hex')}` })).body
    const body = (extra: Record<string, unknown> = {}) => ({
      name: '写入员工',
      departmentId: dep.id,
      username: `w${randomBytes(4).toString('hex')}`,
      password: 'Password-1',
      roles: [],
      ...extra,
    })
    const plain = await a.post('/employees', body())
    expect([plain.status, plain.body.message]).toEqual([415, '请求必须加密发送'])
    const refused: Array<[Record<string, unknown>, string]> = [
      [{ password: 'x'.repeat(7) }, '密码需为 8–72 字节'],
      [{ password: 'x'.repeat(73) }, '密码需为 8–72 字节'],
      [{ name: '名'.repeat(81) }, '员工姓名最多80字'],
      [{ roles: ['nope'] }, '所选角色不存在'],
    ]
    for (const [extra, message] of refused) {
      const res = await a.postEncrypted('/employees', body(extra))
      expect([res.status, res.body.message], JSON.stringify(extra).slice(0, 40)).toEqual([400, message])
    }
    const chinese = body({ password: '密'.repeat(24), name: '名'.repeat(80) })
    const made = await a.postEncrypted('/employees', chinese)
    expect(made.status, made.text).toBe(200)
    await signIn(svc, chinese.username as string, '密'.repeat(24))
    expect((await a.patch(`/employees/${made.body.id}`, { name: '明文' })).status).toBe(415)

    // a disabled role stays with who holds it but is never newly given
    const role = (await a.post('/role-permissions/roles', { name: `停用${randomBytes(2).toString('hex')}`, description: '' })).body
    expect((await a.patchEncrypted(`/employees/${made.body.id}`, { roles: [role.id] })).status).toBe(200)
    await a.patch(`/role-permissions/roles/${role.id}`, { enabled: false })
    const kept = await a.patchEncrypted(`/employees/${made.body.id}`, { roles: [role.id], name: '仍有角色' })
    expect([kept.status, kept.body.roles]).toEqual([200, [role.id]])
    const fresh = await a.postEncrypted('/employees', body({ roles: [role.id] }))
    expect([fresh.status, fresh.body.message]).toEqual([400, '所选角色已停用'])
  })
})

describe('dictionary items', () => {
  it('pages by type and lists deleted items after live ones when asked', async () => {
    for (const [id, label] of [
      ['d1', '渠道一'],
      ['d2', '渠道二'],
      ['d3', '渠道三'],
    ])
      expect((await a.post('/dictionary-items', { id, label, type: 'recovery_channel', enabled: true })).status).toBe(200)
    await a.post('/dictionary-items', { id: 't1', label: '标签', type: 'account_tag', enabled: true })
    expect((await a.post('/dictionary-items', { id: 'd1', label: '重复', type: 'recovery_channel' })).status).toBe(409)
    expect((await a.post('/dictionary-items', { id: 'x', label: 'x', type: 'bogus' })).status).toBe(400)
    expect((await a.post('/dictionary-items', { id: 'x', label: '名'.repeat(81), type: 'guarantee' })).status).toBe(400)
    const page = (await a.get('/dictionary-items?type=recovery_channel&page=1&pageSize=2')).body
    expect(page.total).toBe(3)
    expect(page.items.map((i: any) => i.id)).toEqual(['d1', 'd2'])
    expect((await a.patch('/dictionary-items/d2', { label: '改名', id: 'other' })).status).toBe(400)
    expect((await a.patch('/dictionary-items/d2', { label: '改名', enabled: false })).body).toMatchObject({
      id: 'd2',
      label: '改名',
      enabled: false,
    })
    expect((await a.delete('/dictionary-items/d1')).status).toBe(204)
    const all = (await a.get('/dictionary-items?page=1&pageSize=100&includeDeleted=true')).body
    expect(all.items.map((i: any) => i.id)).toEqual(['d2', 'd3', 't1', 'd1'])
    expect(all.items[3].deleted).toBe(true)
    expect((await a.get('/dictionary-items')).body.items.map((i: any) => i.id)).toEqual(['d2', 'd3', 't1'])
    expect((await b.get('/dictionary-items')).body.items).toEqual([])
    expect((await a.get('/dictionary-items?page=0')).status).toBe(400)
    expect((await a.get('/dictionary-items?includeDeleted=maybe')).status).toBe(400)
  })

  it('treats injection attempts as plain text', async () => {
    const label = "x'); DROP TABLE users; --"
    const res = await a.post('/dictionary-items', { id: "id' OR '1'='1", label, type: 'guarantee' })
    expect(res.status).toBe(200)
    expect(res.body.label).toBe(label)
    expect((await a.get(`/dictionary-items?type=${encodeURIComponent("guarantee' OR '1'='1")}`)).status).toBe(400)
    expect(dbExec(svc, 'SELECT COUNT(*) FROM users', { settle: false }).trim()).not.toBe('0')
  })
})

describe('reference-data reads', () => {
  it('lets exactly the keys of the shared vocabulary read each collection', async () => {
    const tenant = await registerTenant(svc, operator)
    const tag = randomBytes(3).toString('hex')
    const now = '2026-01-01T00:00:00.000Z'
    const keys = ['departments.view', 'account.view', 'dictionary-items.view']
    dbExec(
      svc,
      keys
        .map(
          (k, i) =>
            `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('r${i}-${tag}', '${tenant.tenantId}', 'r${i}', '角色${i}', 1, '["${k}"]', '${now}', '${now}')`,
        )
        .join('; '),
    )
    const dep = (await tenant.client.post('/departments', { name: '读取测试' })).body
    // role key -> statuses of GET /departments, /employees, /dictionary-items
    const cases: Array<[string, number[]]> = [
      ['departments.view', [200, 403, 403]],
      ['account.view', [403, 200, 200]],
      ['dictionary-items.view', [403, 403, 200]],
    ]
    for (const [key, expected] of cases) {
      const i = keys.indexOf(key)
      const username = `rd${i}${tag}`
      const made = await tenant.client.postEncrypted('/employees', {
        name: `读${i}`,
        departmentId: dep.id,
        username,
        password: 'Password-1',
        roles: [`r${i}-${tag}`],
      })
      expect(made.status).toBe(200)
      const emp = await signIn(svc, username, 'Password-1')
      const got = []
      for (const path of ['/departments', '/employees', '/dictionary-items']) got.push((await emp.get(path)).status)
      expect(got, key).toEqual(expected)
    }
  })
})
