// Permission sets of tenants and tenant roles: the catalogues, the set rules,
// the role list and the policies save with its lost-update guard.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let a: Client
let aTenant: string
let b: Client

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const ta = await registerTenant(svc, operator)
  a = ta.client
  aTenant = ta.tenantId
  b = (await registerTenant(svc, operator)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

const catalogKeys = (catalog: any[]) => catalog.flatMap((g) => g.pages.flatMap((p: any) => p.items.map((i: any) => i.id)))
const me = async (c: Client) => (await c.get('/auth/me')).body

async function employeeWith(admin: Client, roles: string[]) {
  const dep = (await admin.post('/departments', { name: `部门${randomBytes(2).toString('hex')}` })).body
  const username = `emp${randomBytes(3).toString('hex')}`
  const password = 'Password-1'
  const created = await admin.postEncrypted('/employees', { name: '员工', enabled: true, departmentId: dep.id, username, password, roles })
  expect(created.status, created.text).toBe(200)
  return { id: created.body.id as string, username, client: await signIn(svc, username, password) }
}

async function newRole(c: Client, name = `角色${randomBytes(3).toString('hex')}`) {
  const res = await c.post('/role-permissions/roles', { name, description: '' })
  expect(res.status, res.text).toBe(200)
  return res.body as { id: string; name: string; enabled: boolean }
}

describe('permission sets', () => {
  it('lists every grantable tenant key once, with the groups and labels of the vocabulary', async () => {
    const res = await operator.get('/saas/tenant-permissions')
    expect(res.status).toBe(200)
    const keys = catalogKeys(res.body.catalog)
    expect(keys).toHaveLength(50)
    expect(new Set(keys).size).toBe(50)
    expect(keys).not.toContain('games.manage')
    expect(keys).not.toContain('game-servers.manage')
    expect(res.body.catalog.map((g: any) => g.title)).toEqual(['工作台与库存', '交易管理', '店铺与运营', '组织与设置', '基础资料'])
    expect(res.body.catalog[0].pages[1]).toMatchObject({ id: 'accounts', title: '账号管理' })
    expect(res.body.catalog[0].pages[1].items[5]).toEqual({ id: 'account.credentials', label: '查看账号密码' })
    // tenants have no say over it
    expect((await a.get('/saas/tenant-permissions')).status).toBe(403)
  })

  it("saves a tenant's set normalised; members lose withdrawn keys at once, the administrator keeps the basics", async () => {
    const role = await newRole(a)
    expect((await a.put('/role-permissions', { policies: { [role.id]: ['statistics.view', 'company.view'] } })).status).toBe(200)
    const emp = await employeeWith(a, [role.id])
    expect((await me(emp.client)).permissions).toContain('statistics.view')

    const unknown = await operator.put(`/saas/tenants/${aTenant}/permissions`, { permissions: ['company.view', 'no.such'] })
    expect(unknown.status).toBe(400)
    expect(unknown.body.message).toBe('未知的权限项：no.such')

    const res = await operator.put(`/saas/tenants/${aTenant}/permissions`, {
      permissions: ['dashboard.view', 'company.view', 'users.manage', 'roles.manage', 'games.manage'],
    })
    expect(res.status).toBe(204)
    const admin = await me(a)
    expect(admin.tenantPermissions).toEqual(['account.view', 'company.view', 'dashboard.view'])
    expect(admin.permissions).toEqual(expect.arrayContaining(['users.manage', 'roles.manage', 'account.view', 'dashboard.view']))
    expect(admin.permissions).not.toContain('games.manage')
    // the member loses statistics.view while the role still lists it
    const member = await me(emp.client)
    expect(member.permissions).toEqual(['company.view'])
    expect((await a.get('/role-permissions')).body.policies[role.id]).toContain('statistics.view')
    // the role catalogue follows T, without the basics
    expect(catalogKeys((await a.get('/role-permissions')).body.catalog).sort()).toEqual(['account.view', 'company.view', 'dashboard.view'])

    expect((await operator.put('/saas/tenants/nope/permissions', { permissions: [] })).status).toBe(404)
    expect((await a.put(`/saas/tenants/${aTenant}/permissions`, { permissions: [] })).status).toBe(403)
  })

  it('keeps the administrator defaults to the super administrator and applies them to later tenants only', async () => {
    const before = await operator.get('/saas/tenant-admin-defaults')
    expect(before.status).toBe(200)
    expect(before.body.permissions).toHaveLength(48)
    expect(before.body.permissions).not.toContain('users.manage')

    // a platform user with the tenants right is still refused
    const roleId = `pr-${randomBytes(3).toString('hex')}`
    const staff = await employeeWith(b, [])
    dbExec(
      svc,
      `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(roleId)}, ${sqlText(roleId)}, '运营', 1, '["platform.tenants.manage"]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z'); INSERT INTO user_platform_roles (user_id, role_id) VALUES (${sqlText(staff.id)}, ${sqlText(roleId)})`,
    )
    const ops = await signIn(svc, staff.username, 'Password-1')
    expect((await me(ops)).workspace).toBe('platform')
    expect((await ops.get('/saas/tenant-permissions')).status).toBe(200)
    expect((await ops.get('/saas/tenant-admin-defaults')).status).toBe(403)
    expect((await ops.put('/saas/tenant-admin-defaults', { permissions: [] })).status).toBe(403)

    expect((await operator.put('/saas/tenant-admin-defaults', { permissions: ['statistics.view', 'users.manage'] })).status).toBe(204)
    expect((await operator.get('/saas/tenant-admin-defaults')).body.permissions).toEqual(['statistics.view'])
    const later = await registerTenant(svc, operator)
    const fresh = await me(later.client)
    expect(fresh.tenantPermissions).toEqual(['statistics.view'])
    expect(fresh.permissions).toEqual(['roles.manage', 'statistics.view', 'users.manage'])
    expect((await me(b)).tenantPermissions.length).toBeGreaterThan(40)
  })
})

describe('tenant roles', () => {
  it.each([
    [{ name: 'x'.repeat(41) }, '角色名称最多40字'],
    [{ name: '   ' }, '请填写角色名称'],
    [{ name: '说明过长', description: 'x'.repeat(201) }, '角色说明最多200字'],
  ])('refuses %j', async (body, message) => {
    const res = await b.post('/role-permissions/roles', body)
    expect(res.status).toBe(400)
    expect(res.body.message).toBe(message)
  })

  it('creates, renames, orders and refuses duplicates', async () => {
    const first = await newRole(b, '客服')
    const dup = await b.post('/role-permissions/roles', { name: ' 客服 ', description: '' })
    expect(dup.status).toBe(409)
    expect(dup.body.message).toBe('角色名称已存在')
    const second = (await b.post('/role-permissions/roles', { name: '仓管', description: '管仓库' })).body
    expect(second).toMatchObject({ name: '仓管', description: '管仓库', enabled: true })
    expect((await b.patch(`/role-permissions/roles/${second.id}`, { name: '仓库管理', description: '' })).body.name).toBe('仓库管理')

    const listed = async () => (await b.get('/role-permissions')).body.roles.map((r: any) => r.id)
    const ids: string[] = await listed()
    expect(ids.slice(-2)).toEqual([first.id, second.id])
    const reordered = [...ids.slice(0, -2), second.id, first.id]
    const res = await b.put('/role-permissions/order', { order: reordered })
    expect(res.status).toBe(200)
    expect(res.body.roles.map((r: any) => r.id)).toEqual(reordered)
    for (const order of [reordered.slice(1), [...reordered, 'nope'], [...reordered.slice(1), reordered[1]]]) {
      const stale = await b.put('/role-permissions/order', { order })
      expect(stale.status).toBe(409)
      expect(stale.body.message).toBe('角色列表已变化，请刷新后重试')
    }
    expect(await listed()).toEqual(reordered)
  })

  it('switches a role off and on with immediate effect, and refuses deleting it while assigned', async () => {
    const role = await newRole(b)
    await b.put('/role-permissions', { policies: { [role.id]: ['statistics.view'] } })
    const emp = await employeeWith(b, [role.id])
    expect((await me(emp.client)).permissions).toContain('statistics.view')
    expect((await b.patch(`/role-permissions/roles/${role.id}`, { enabled: false })).body.enabled).toBe(false)
    expect((await me(emp.client)).permissions).not.toContain('statistics.view')
    await b.patch(`/role-permissions/roles/${role.id}`, { enabled: true })
    expect((await me(emp.client)).permissions).toContain('statistics.view')

    const refused = await b.delete(`/role-permissions/roles/${role.id}`)
    expect(refused.status).toBe(409)
    expect(refused.body).toMatchObject({ code: 'IN_USE', message: '该角色已分配给 1 个用户，请先移除分配' })
    await b.delete(`/employees/${emp.id}`)
    expect((await b.delete(`/role-permissions/roles/${role.id}`)).status).toBe(204)
    expect((await b.get('/role-permissions')).body.roles.map((r: any) => r.id)).not.toContain(role.id)
  })

  it('never treats the administrator as a stored role', async () => {
    expect((await b.patch('/role-permissions/roles/tenant_admin', { name: 'x' })).status).toBe(400)
    expect((await b.delete('/role-permissions/roles/tenant_admin')).status).toBe(400)
    const res = await b.put('/role-permissions', { policies: { tenant_admin: ['company.view'] } })
    expect(res.status).toBe(400)
    expect((await b.get('/role-permissions')).body.roles.some((r: any) => r.id === 'tenant_admin')).toBe(false)
  })

  it('grants only keys of the tenant, keeps what a role held, and applies the dashboard rule', async () => {
    const role = await newRole(a)
    // T of tenant a is now account.view, company.view, dashboard.view
    const outside = await a.put('/role-permissions', { policies: { [role.id]: ['statistics.view'] } })
    expect(outside.status).toBe(403)
    expect(outside.body).toMatchObject({ code: 'PERMISSION_NOT_GRANTABLE', message: '不能授予本租户未开通的权限：查看经营报表' })
    for (const key of ['users.manage', 'games.manage'])
      expect((await a.put('/role-permissions', { policies: { [role.id]: [key] } })).status).toBe(403)

    dbExec(svc, `UPDATE tenant_roles SET permissions = '["statistics.view"]' WHERE id = ${sqlText(role.id)}`)
    const saved = await a.put('/role-permissions', { policies: { [role.id]: ['statistics.view', 'dashboard.view', 'made.up'] } })
    expect(saved.status).toBe(200)
    expect(saved.body.policies[role.id]).toEqual(['account.view', 'dashboard.view', 'statistics.view'])
    const catalog = (await a.get('/role-permissions')).body.catalog
    expect(catalogKeys(catalog)).not.toContain('statistics.view')
  })

  it('keeps the work of two administrators saving from the same loaded map', async () => {
    const r1 = await newRole(b)
    const r2 = await newRole(b)
    const loaded = (await b.get('/role-permissions')).body.policies
    const first = await b.put('/role-permissions', { policies: { ...loaded, [r1.id]: ['company.view'] }, base: loaded })
    expect(first.status).toBe(200)
    const second = await b.put('/role-permissions', { policies: { ...loaded, [r2.id]: ['statistics.view'] }, base: loaded })
    expect(second.status).toBe(200)
    expect(second.body.policies[r1.id]).toEqual(['company.view'])
    expect(second.body.policies[r2.id]).toEqual(['statistics.view'])
    // the same role from a stale map: refused, nothing lost
    const stale = await b.put('/role-permissions', { policies: { ...loaded, [r1.id]: ['departments.view'] }, base: loaded })
    expect(stale.status).toBe(409)
    expect(stale.body.message).toBe('该角色的权限已被其他管理员修改，请刷新后重试')
    expect((await b.get('/role-permissions')).body.policies[r1.id]).toEqual(['company.view'])
  })

  it("answers another tenant's role as unknown", async () => {
    const foreign = await newRole(a)
    expect((await b.patch(`/role-permissions/roles/${foreign.id}`, { name: '改' })).status).toBe(404)
    expect((await b.delete(`/role-permissions/roles/${foreign.id}`)).status).toBe(404)
    const inMap = await b.put('/role-permissions', { policies: { [foreign.id]: [] } })
    expect(inMap.status).toBe(400)
    expect(inMap.body.message).toBe('角色不存在，请刷新后重试')
    const dep = (await b.post('/departments', { name: '外部' })).body
    const emp = await b.postEncrypted('/employees', {
      name: 'x',
      departmentId: dep.id,
      username: `x${randomBytes(4).toString('hex')}`,
      password: 'Password-1',
      roles: [foreign.id],
    })
    expect(emp.status).toBe(400)
    expect((await b.get('/role-permissions')).body.roles.map((r: any) => r.id)).not.toContain(foreign.id)
  })
})
