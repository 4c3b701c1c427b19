// Identity, initial-credentials gate, registration, workspaces and tenant switch.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, findNull, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service

beforeAll(async () => {
  svc = await startService()
})
afterAll(async () => {
  await svc?.cleanup()
})

function expectIdentityShape(me: any) {
  expect(findNull(me)).toBeNull()
  expect(typeof me.username).toBe('string')
  expect(typeof me.isAdmin).toBe('boolean')
  expect(Array.isArray(me.roles)).toBe(true)
  expect(Array.isArray(me.permissions)).toBe(true)
  expect(me.actorId).toMatch(/.+/)
  expect(['platform', 'tenant']).toContain(me.workspace)
  for (const k of ['displayName', 'avatar', 'tenantId', 'tenantName', 'tenantCode', 'userId', 'userRole'])
    expect(typeof me[k]).toBe('string')
  for (const k of ['canSwitchWorkspace', 'hasWorkspaceChoice', 'mustChangeCredentials', 'isSuperAdmin'])
    expect(typeof me[k]).toBe('boolean')
  expect(Object.keys(me.company).sort()).toEqual(['address', 'contact', 'intro', 'logo', 'name', 'phone', 'shortName'])
}

describe('initial credentials', () => {
  it('gates every other endpoint until the operator changes the initial credentials', async () => {
    const c = await signIn(svc)
    const me = await c.get('/auth/me')
    expect(me.status).toBe(200)
    expectIdentityShape(me.body)
    expect(me.body.mustChangeCredentials).toBe(true)
    const gated = await c.get('/navigation/recent')
    expect(gated.status).toBe(403)
    expect(gated.body.code).toBe('MUST_CHANGE_CREDENTIALS')
    expect((await c.get('/saas/platform-profile')).status).toBe(403)
    expect((await c.get('/auth/workspaces')).status).toBe(200)
    expect((await c.get('/common/jwe/public_keys')).status).toBe(200)
    expect((await c.get('/public/platform-profile')).status).toBe(200)

    // validation
    const cases: Array<[any, string]> = [
      [{ username: svc.adminUsername, password: 'good-password-1' }, '请设置与初始账号不同的新账号'],
      [{ username: '9starts-with-digit', password: 'good-password-1' }, '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -，区分大小写'],
      [{ username: 'abc', password: 'good-password-1' }, '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -，区分大小写'],
      [{ username: 'newroot', password: 'short' }, '密码需为 8–72 字节'],
      [{ username: 'newroot', password: '密'.repeat(25) }, '密码需为 8–72 字节'], // 75 bytes
    ]
    for (const [body, message] of cases) {
      const res = await c.postEncrypted('/auth/change-initial-credentials', body)
      expect(res.status, JSON.stringify(body)).toBe(400)
      expect(res.body.message).toBe(message)
    }
    // plain JSON refused
    expect((await c.post('/auth/change-initial-credentials', { username: 'newroot', password: 'good-password-1' })).status).toBe(415)

    const ok = await c.postEncrypted('/auth/change-initial-credentials', { username: 'newroot', password: '密'.repeat(24) })
    expect(ok.status).toBe(204)
    // the session stays valid and the gate is lifted
    const after = await c.get('/auth/me')
    expect(after.body.username).toBe('newroot')
    expect(after.body.mustChangeCredentials).toBe(false)
    expect((await c.get('/navigation/recent')).status).toBe(200)
    // only once
    expect((await c.postEncrypted('/auth/change-initial-credentials', { username: 'newroot2', password: 'good-password-1' })).status).toBe(
      409,
    )
    // old credentials no longer work, the new ones do
    expect((await svc.client().login(svc.adminUsername, svc.adminPassword)).status).toBe(401)
    svc.adminUsername = 'newroot'
    svc.adminPassword = '密'.repeat(24)
    await signIn(svc)
  })
})

describe('tenants, registration and workspaces', () => {
  let operator: Client

  beforeAll(async () => {
    operator = (await signInOperator(svc)).client
  })

  it('describes the operator: platform workspace, every platform key', async () => {
    const me = (await operator.get('/auth/me')).body
    expectIdentityShape(me)
    expect(me).toMatchObject({ workspace: 'platform', isSuperAdmin: true, isAdmin: false, tenantId: '', userRole: 'super_admin' })
    expect(me.permissions).toContain('platform.tenant.enter')
    expect(me.permissions).toHaveLength(29)
  })

  it('refuses registration while it is closed, and validates every field', async () => {
    const anon = svc.client()
    const body = { companyName: '星河公司', contactName: '李四', phone: '13912345678', username: 'starboss', password: 'Password-1' }
    const closed = await anon.postEncrypted('/public/register', body)
    expect(closed.status).toBe(403)
    expect(closed.body.message).toBe('平台暂未开放注册')
    const profile = (await operator.get('/saas/platform-profile')).body
    expect((await operator.put('/saas/platform-profile', { ...profile, registrationOpen: true })).status).toBe(200)
    expect((await anon.get('/public/platform-profile')).body.registrationOpen).toBe(true)
    const bad: Array<[Partial<typeof body>, string]> = [
      [{ companyName: '  ' }, '请输入公司名称'],
      [{ companyName: '公'.repeat(51) }, '公司名称最多 50 字'],
      [{ contactName: '' }, '请输入联系人'],
      [{ contactName: '名'.repeat(21) }, '联系人最多 20 字'],
      [{ phone: '12345678901' }, '请输入 11 位手机号'],
      [{ username: '1abc' }, '4–32 位，字母开头，可含字母、数字和 . _ -'],
      [{ password: '密'.repeat(25) }, '密码需为 8–72 字节'],
      [{ username: svc.adminUsername }, '登录账号已存在'],
    ]
    for (const [patch, message] of bad) {
      const res = await anon.postEncrypted('/public/register', { ...body, ...patch })
      expect(res.status, message).toBeGreaterThanOrEqual(400)
      expect(res.status).toBeLessThan(500)
      expect(res.body.message).toBe(message)
    }
    expect((await anon.postEncrypted('/public/register', { ...body, extra: 1 })).status).toBe(400)
    expect((await anon.post('/public/register', body)).status).toBe(415)
  })

  it('registers a tenant whose administrator lands in it', async () => {
    const { client, tenantId } = await registerTenant(svc, operator, 'a1')
    const me = (await client.get('/auth/me')).body
    expectIdentityShape(me)
    expect(me).toMatchObject({
      workspace: 'tenant',
      isAdmin: true,
      isSuperAdmin: false,
      mustChangeCredentials: false,
      userRole: 'tenant_admin',
    })
    expect(me.tenantId).toBe(tenantId)
    expect(me.tenantCode).toMatch(/^T\d{6}$/)
    expect(me.company.name).toBe('公司a1')
    expect(me.permissions).toEqual(expect.arrayContaining(['users.manage', 'roles.manage', 'account.view']))
    expect(me.permissions).not.toContain('games.manage')
    expect(me.tenantPermissions).not.toContain('users.manage')
    expect(me.canSwitchWorkspace).toBe(false)
    const ws = (await client.get('/auth/workspaces')).body.items
    expect(ws).toHaveLength(1)
    expect(ws[0]).toMatchObject({ workspace: 'tenant', tenantId, mode: 'normal' })
    // a tenant user cannot reach the platform workspace or its pages
    expect((await client.post('/auth/tenant', { tenantId: '' })).status).toBe(403)
    expect((await client.get('/saas/platform-profile')).status).toBe(403)
  })

  it('lets the operator enter a tenant and come back; maintenance closes the tenant', async () => {
    const { client: boss, tenantId } = await registerTenant(svc, operator, 'b2')
    const options = (await operator.get('/auth/workspaces')).body.items
    expect(options[0]).toMatchObject({ workspace: 'platform', tenantId: '' })
    expect(options.some((o: any) => o.tenantId === tenantId)).toBe(true)

    expect((await operator.post('/auth/tenant', { tenantId })).status).toBe(204)
    const inTenant = (await operator.get('/auth/me')).body
    expectIdentityShape(inTenant)
    expect(inTenant).toMatchObject({ workspace: 'tenant', tenantId, isAdmin: true })
    expect(inTenant.actorId).not.toBe(inTenant.userId)
    expect((await operator.post('/auth/tenant', { tenantId: '' })).status).toBe(204)
    expect((await operator.get('/auth/me')).body.workspace).toBe('platform')
    expect((await operator.post('/auth/tenant', { tenantId: 'no-such-tenant' })).status).toBe(403)

    dbExec(svc, `UPDATE tenants SET mode = 'maintenance' WHERE id = '${tenantId}'`)
    const refused = await operator.post('/auth/tenant', { tenantId })
    expect(refused.status).toBe(403)
    expect(refused.body.message).toBe('该租户正在维护中')
    // the tenant's own session: /auth/me 403, the workspace list still answers
    const me = await boss.get('/auth/me')
    expect(me.status).toBe(403)
    const ws = await boss.get('/auth/workspaces')
    expect(ws.status).toBe(200)
    expect(ws.body.items[0].mode).toBe('maintenance')
    // signing in is refused while every tenant of a tenant-only user is closed
    dbExec(svc, `UPDATE tenants SET mode = 'normal' WHERE id = '${tenantId}'`)
    expect((await boss.get('/auth/me')).status).toBe(200)
  })

  it('describes a platform user with a role and a tenant membership', async () => {
    const { client: boss, tenantId } = await registerTenant(svc, operator, 'c3')
    const dep = (await boss.post('/departments', { name: '运营' })).body
    const emp = (
      await boss.postEncrypted('/employees', { name: '赵六', departmentId: dep.id, username: 'zhaoliu', password: 'Password-1' })
    ).body
    dbExec(
      svc,
      `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('role-cat', 'catalog', '目录员', 1, '["platform.catalog.view"]', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'); INSERT INTO user_platform_roles (user_id, role_id) VALUES ('${emp.id}', 'role-cat')`,
    )
    const c = svc.client()
    expect((await c.login('zhaoliu', 'Password-1')).status).toBe(204)
    const me = (await c.get('/auth/me')).body
    expectIdentityShape(me)
    expect(me).toMatchObject({
      workspace: 'platform',
      isSuperAdmin: false,
      isAdmin: false,
      roles: ['catalog'],
      roleNames: ['目录员'],
      permissions: ['platform.catalog.view'],
      hasWorkspaceChoice: true,
      canSwitchWorkspace: true,
      tenantId: '',
      userRole: 'platform_user',
    })
    expect((await c.get('/saas/platform-agent')).status).toBe(200)
    expect((await c.get('/saas/platform-profile')).status).toBe(403)
    const ws = (await c.get('/auth/workspaces')).body.items
    expect(ws.map((o: any) => [o.workspace, o.roleName])).toEqual([
      ['platform', '目录员'],
      ['tenant', '普通用户'],
    ])
    expect((await c.post('/auth/tenant', { tenantId })).status).toBe(204)
    const inTenant = (await c.get('/auth/me')).body
    expect(inTenant).toMatchObject({ workspace: 'tenant', tenantId, isAdmin: false, permissions: [], actorId: emp.id })
    // the role is switched off: the platform workspace is gone at once
    dbExec(svc, "UPDATE platform_roles SET enabled = 0 WHERE id = 'role-cat'")
    expect((await c.post('/auth/tenant', { tenantId: '' })).status).toBe(403)
  })
})
