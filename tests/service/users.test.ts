// User administration: the operator's list of every sign-in account with the flags of what the
// caller may do, the JWE writes those flags allow, and the tenant-scoped view of the same routes.
// Platform roles are fixtures written to the database.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let boss: Client
let tenantId: string
let bossId: string
let other: { client: Client; tenantId: string }

const uid = () => randomBytes(3).toString('hex')
const T0 = "'2026-01-01T00:00:00Z'"

function platformRole(keys: string[], name = `角色${uid()}`) {
  const id = `pr-${uid()}`
  dbExec(
    svc,
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(id)}, ${sqlText(id)}, ${sqlText(name)}, 1, ${sqlText(JSON.stringify(keys))}, ${T0}, ${T0})`,
    { settle: false },
  )
  return id
}

async function createUser(actor: Client, body: Record<string, unknown>) {
  const username = (body.username as string) ?? `u${uid()}`
  const res = await actor.postEncrypted('/saas/users', {
    displayName: '测试',
    password: 'Password-1',
    tenantId: '',
    roles: [],
    ...body,
    username,
  })
  return { res, username, id: res.body?.id as string }
}

async function list(c: Client) {
  const res = await c.get('/saas/users')
  expect(res.status, res.text).toBe(200)
  return res.body
}

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const t = await registerTenant(svc, operator)
  boss = t.client
  tenantId = t.tenantId
  bossId = (await boss.get('/auth/me')).body.userId
  other = await registerTenant(svc, operator)
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('creating accounts', () => {
  it('creates a platform account with a role and a membership, a tenant administrator and an employee', async () => {
    const role = platformRole(['platform.catalog.view'], '目录查看')
    const tenantRole = (await boss.post('/role-permissions/roles', { name: `客服${uid()}`, description: '' })).body
    const staff = await createUser(operator, {
      role: 'platform_user',
      roles: [role],
      tenantMembership: { tenantId, roleId: tenantRole.id },
    })
    expect(staff.res.status, staff.res.text).toBe(200)
    const admin = await createUser(operator, { role: 'tenant_admin', tenantId })
    expect(admin.res.status, admin.res.text).toBe(200)
    const employee = await createUser(operator, { role: 'employee', tenantId, roles: [tenantRole.id] })
    expect(employee.res.status, employee.res.text).toBe(200)

    const { items, tenantOptions, canCreate } = await list(operator)
    expect(canCreate).toBe(true)
    expect(tenantOptions.find((t: any) => t.id === tenantId)).toMatchObject({
      canAssignMembership: true,
      canCreateAdmin: true,
      canCreateEmployee: true,
    })
    const byId = (id: string) => items.find((u: any) => u.id === id)
    expect(byId(staff.id)).toMatchObject({
      role: 'platform_user',
      roles: [role],
      roleNames: ['目录查看'],
      tenantId: '',
      tenantMembership: { tenantId, roleId: tenantRole.id },
      tenantRoleName: tenantRole.name,
      canEdit: true,
      canManageMembership: true,
    })
    expect(byId(staff.id)).not.toHaveProperty('avatar')
    expect(byId(admin.id)).toMatchObject({ role: 'tenant_admin', roles: [], tenantId, tenantMembership: null })
    expect(byId(employee.id)).toMatchObject({ role: 'employee', roles: [tenantRole.id], tenantId })
    expect(items.find((u: any) => u.role === 'super_admin')).toMatchObject({ canEdit: false, canResetPassword: false })
    // each signs in where it belongs; the employee is on the organisation page
    const staffMe = (await (await signIn(svc, staff.username, 'Password-1')).get('/auth/me')).body
    expect(staffMe).toMatchObject({ workspace: 'platform', userRole: 'platform_user', permissions: ['platform.catalog.view'] })
    expect((await signIn(svc, admin.username, 'Password-1').then((c) => c.get('/auth/me'))).body).toMatchObject({ isAdmin: true, tenantId })
    expect((await boss.get('/employees')).body.items.map((e: any) => e.id)).toContain(employee.id)
  })

  it('refuses bad bodies with their messages', async () => {
    const taken = await createUser(operator, { role: 'platform_user' })
    const otherRole = (await other.client.post('/role-permissions/roles', { name: `别家${uid()}`, description: '' })).body
    const r1 = platformRole(['platform.catalog.view'])
    const r2 = platformRole(['platform.logs.view'])
    const cases: [Record<string, unknown>, number, string][] = [
      [{ role: 'platform_user', username: '' }, 400, '请输入登录账号'],
      [{ role: 'platform_user', username: '1abc' }, 400, '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -'],
      [{ role: 'platform_user', username: taken.username }, 409, '登录账号已存在'],
      [{ role: 'platform_user', displayName: ' ' }, 400, '请输入姓名'],
      [{ role: 'platform_user', displayName: '名'.repeat(81) }, 400, '姓名最多80字'],
      [{ role: 'platform_user', password: '' }, 400, '请输入登录密码'],
      [{ role: 'platform_user', password: 'x'.repeat(7) }, 400, '密码需为 8–72 字节'],
      [{ role: 'platform_user', password: 'x'.repeat(73) }, 400, '密码需为 8–72 字节'],
      [{ role: 'boss' }, 400, '账号类型无效'],
      [{ role: 'platform_user', roles: [r1, r2] }, 400, '只能选择一个角色'],
      [{ role: 'employee', tenantId, roles: [r1] }, 400, '所选角色不存在'],
      [{ role: 'employee', tenantId, roles: [otherRole.id] }, 400, '所选角色不存在'],
      [{ role: 'platform_user', tenantId }, 400, '平台账号不能指定所属租户'],
      [{ role: 'employee', tenantId: 'nope' }, 400, '所属租户不存在'],
      [{ role: 'employee', tenantId: '' }, 400, '请选择所属租户'],
    ]
    for (const [body, status, message] of cases) {
      const { res } = await createUser(operator, body)
      expect([res.status, res.body?.message], JSON.stringify(body)).toEqual([status, message])
    }
    // a membership needs the tenants right
    const weak = await signIn(svc, (await staffWith(['platform.users.manage', 'platform.users.view'])).username, 'Password-1')
    const { res } = await createUser(weak, { role: 'platform_user', tenantMembership: { tenantId, roleId: 'tenant_admin' } })
    expect(res.status).toBe(403)
    // plain JSON is refused on the three writes
    expect((await operator.post('/saas/users', { username: `p${uid()}`, role: 'platform_user' })).status).toBe(415)
    expect((await operator.patch(`/saas/users/${taken.id}`, { displayName: 'x' })).status).toBe(415)
    expect((await operator.post(`/saas/users/${taken.id}/password`, { password: 'Password-2' })).status).toBe(415)
  })

  it('never changes the kind or tenant of an account', async () => {
    const admin = await createUser(operator, { role: 'tenant_admin', tenantId })
    for (const body of [{ role: 'employee' }, { tenantId: other.tenantId }]) {
      const res = await operator.patchEncrypted(`/saas/users/${admin.id}`, body)
      expect([res.status, res.body.message]).toEqual([400, '账号类型和所属租户创建后不能修改'])
    }
    expect(
      (await operator.patchEncrypted(`/saas/users/${admin.id}`, { role: 'tenant_admin', tenantId, displayName: '新名字' })).status,
    ).toBe(204)
  })
})

async function staffWith(keys: string[]) {
  const role = platformRole(keys)
  const created = await createUser(operator, { role: 'platform_user', roles: [role] })
  expect(created.res.status, created.res.text).toBe(200)
  return { ...created, role }
}

describe('flags and delegation', () => {
  it('answers what an actor with users.view, users.manage and one role may do, and refuses the rest', async () => {
    const actor = await staffWith(['platform.users.view', 'platform.users.manage'])
    const me = await signIn(svc, actor.username, 'Password-1')
    const stronger = await staffWith(['platform.catalog.manage'])
    const weaker = await staffWith(['platform.users.view'])
    const admin = await createUser(operator, { role: 'tenant_admin', tenantId })
    const employee = await createUser(operator, { role: 'employee', tenantId })
    const { items, canCreate, tenantOptions } = await list(me)
    expect(canCreate).toBe(true)
    expect(tenantOptions.find((t: any) => t.id === tenantId)).toMatchObject({
      canAssignMembership: false,
      canCreateAdmin: false,
      canCreateEmployee: true,
    })
    const flags = (id: string) => {
      const u = items.find((x: any) => x.id === id)
      return [u.canEdit, u.canResetPassword, u.canManageMembership]
    }
    const superId = items.find((u: any) => u.role === 'super_admin').id
    const table: [string, string, boolean[]][] = [
      ['super administrator', superId, [false, false, false]],
      ['self', actor.id, [false, false, false]],
      ['stronger platform user', stronger.id, [false, false, false]],
      ['weaker platform user', weaker.id, [true, false, false]],
      ['tenant administrator', admin.id, [false, false, false]],
      ['employee', employee.id, [true, false, false]],
    ]
    for (const [name, id, expected] of table) expect(flags(id), name).toEqual(expected)

    // refused where the flag is false
    for (const id of [superId, actor.id, stronger.id, admin.id])
      expect((await me.patchEncrypted(`/saas/users/${id}`, { displayName: '改' })).status).toBe(403)
    expect((await me.postEncrypted(`/saas/users/${weaker.id}/password`, { password: 'Password-9' })).status).toBe(403)
    const adminCreate = await createUser(me, { role: 'tenant_admin', tenantId })
    expect(adminCreate.res.status).toBe(403)
    // roles beyond the actor's keys cannot be given; options say so
    const options = (await me.get('/saas/users/role-options')).body.items
    expect(options.find((o: any) => o.id === stronger.role).canAssign).toBe(false)
    expect(options.find((o: any) => o.id === weaker.role).canAssign).toBe(true)
    expect(options.some((o: any) => o.name === '超级管理员')).toBe(false)
    const grant = await me.patchEncrypted(`/saas/users/${weaker.id}`, { roles: [stronger.role] })
    expect([grant.status, grant.body.message]).toEqual([403, '不能授予自己没有的权限'])
    expect((await me.patchEncrypted(`/saas/users/${weaker.id}`, { displayName: '弱者' })).status).toBe(204)
    expect((await me.get(`/saas/users/role-options?tenantId=nope`)).status).toBe(404)
  })

  it('ends every session of the target on a reset, a password in an update and a disable', async () => {
    const target = await staffWith(['platform.users.view'])
    const ends: [string, (c: Client) => Promise<unknown>][] = [
      ['reset', () => operator.postEncrypted(`/saas/users/${target.id}/password`, { password: 'Password-2' })],
      ['update with password', () => operator.patchEncrypted(`/saas/users/${target.id}`, { password: 'Password-3' })],
      ['disable', () => operator.patchEncrypted(`/saas/users/${target.id}`, { enabled: false })],
    ]
    const passwords = ['Password-1', 'Password-2', 'Password-3']
    for (const [i, [name, act]] of ends.entries()) {
      const session = await signIn(svc, target.username, passwords[i])
      expect((await session.get('/auth/me')).status).toBe(200)
      await act(session)
      expect((await session.get('/auth/me')).status, name).toBe(401)
    }
    const short = await operator.postEncrypted(`/saas/users/${target.id}/password`, { password: 'short' })
    expect([short.status, short.body.message]).toEqual([400, '新密码需为8–72字节'])
    const empty = await operator.postEncrypted(`/saas/users/${target.id}/password`, { password: '' })
    expect([empty.status, empty.body.message]).toEqual([400, '请输入新密码'])
  })
})

describe('from a tenant workspace', () => {
  it("lists the tenant's administrators and platform members only, without flags", async () => {
    const member = await createUser(operator, { role: 'platform_user', tenantMembership: { tenantId, roleId: 'tenant_admin' } })
    expect(member.res.status, member.res.text).toBe(200)
    const employee = await createUser(operator, { role: 'employee', tenantId })
    const res = await list(boss)
    const ids = res.items.map((u: any) => u.id)
    expect(ids).toContain(bossId)
    expect(ids).toContain(member.id)
    expect(ids).not.toContain(employee.id)
    expect(res.tenantOptions).toEqual([])
    expect(res.canCreate).toBe(false)
    for (const u of res.items) {
      expect([u.canEdit, u.canResetPassword, u.canManageMembership]).toEqual([false, false, false])
      expect(u).toHaveProperty('avatar')
    }
    for (const id of [bossId, member.id]) expect(res.items.find((u: any) => u.id === id).roleNames).toEqual(['管理员'])
    expect((await list(other.client)).items.map((u: any) => u.id)).not.toContain(member.id)
  })

  it('resets its own employees only', async () => {
    const dep = (await boss.post('/departments', { name: `部门${uid()}` })).body
    const username = `e${uid()}x`
    const emp = (
      await boss.postEncrypted('/employees', { name: '员工', departmentId: dep.id, username, password: 'Password-1', roles: [] })
    ).body
    const session = await signIn(svc, username, 'Password-1')
    expect((await boss.postEncrypted(`/saas/users/${emp.id}/password`, { password: 'Password-5' })).status).toBe(204)
    expect((await session.get('/auth/me')).status).toBe(401)
    await signIn(svc, username, 'Password-5')

    const foreign = await createUser(operator, { role: 'employee', tenantId: other.tenantId })
    expect((await boss.postEncrypted(`/saas/users/${foreign.id}/password`, { password: 'Password-5' })).status).toBe(404)
    const member = await createUser(operator, { role: 'platform_user', tenantMembership: { tenantId, roleId: 'tenant_admin' } })
    for (const id of [bossId, member.id]) {
      const res = await boss.postEncrypted(`/saas/users/${id}/password`, { password: 'Password-5' })
      expect([res.status, res.body.message]).toEqual([403, '管理员账号由超级管理员维护'])
    }
    const plain = await signIn(svc, username, 'Password-5')
    expect((await plain.get('/saas/users')).status).toBe(403)
    expect((await plain.postEncrypted(`/saas/users/${emp.id}/password`, { password: 'Password-6' })).status).toBe(403)
  })
})

describe('the list answer', () => {
  it('follows every change of the tables it is built from, whoever writes them', async () => {
    const before = await list(operator)
    expect((await list(operator)).items).toEqual(before.items)
    const name = `改名${uid()}`
    // written outside the service: no identity change, only the data version moves
    dbExec(svc, `UPDATE users SET display_name = ${sqlText(name)} WHERE id = ${sqlText(bossId)}`, { settle: false })
    expect((await list(operator)).items.find((u: any) => u.id === bossId).displayName).toBe(name)
    const staff = await createUser(operator, { role: 'platform_user', roles: [platformRole(['platform.catalog.view'])] })
    expect((await list(operator)).items.find((u: any) => u.id === staff.id).roles).toHaveLength(1)
    const second = platformRole(['platform.catalog.view'])
    dbExec(svc, `INSERT INTO user_platform_roles (user_id, role_id) VALUES (${sqlText(staff.id)}, ${sqlText(second)})`, { settle: false })
    expect((await list(operator)).items.find((u: any) => u.id === staff.id).roles).toContain(second)
    const tenants = (await list(operator)).tenantOptions.length
    dbExec(svc, `UPDATE tenants SET name = name || '·' WHERE id = ${sqlText(tenantId)}`, { settle: false })
    const after = await list(operator)
    expect(after.tenantOptions).toHaveLength(tenants)
    expect(after.tenantOptions.find((t: any) => t.id === tenantId).name).toMatch(/·$/)
  })
})
