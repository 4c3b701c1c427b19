// Platform roles over HTTP (nobody grants more than they hold), the tenant role
// presets only the super administrator edits, and the platform profile's rules.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client

const uid = () => randomBytes(3).toString('hex')
const T0 = "'2026-01-01T00:00:00Z'"

// A platform user holding a role with these keys (the role is written directly).
async function staff(keys: string[]) {
  const roleId = `pr-${uid()}`
  dbExec(
    svc,
    `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(roleId)}, ${sqlText(roleId)}, ${sqlText('夹具' + roleId)}, 1, ${sqlText(JSON.stringify(keys))}, ${T0}, ${T0})`,
    { settle: false },
  )
  const username = `st${uid()}`
  const password = `Pw-${uid()}${uid()}`
  const res = await operator.postEncrypted('/saas/users', {
    displayName: '员工',
    role: 'platform_user',
    password,
    tenantId: '',
    roles: [roleId],
    username,
  })
  expect(res.status, res.text).toBe(200)
  return { client: await signIn(svc, username, password), roleId }
}

async function createRole(c: Client, body: Record<string, unknown>) {
  return c.post('/saas/platform-roles', { name: `角色${uid()}`, enabled: true, permissions: [], ...body })
}

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('platform roles', () => {
  it('lists custom roles with the catalogue and canCreate, never the stored super_admin row', async () => {
    const created = await createRole(operator, { name: '客服主管' })
    expect(created.status, created.text).toBe(201)
    expect(created.body).toMatchObject({ name: '客服主管', enabled: true, permissions: [], canEdit: true })
    const list = (await operator.get('/saas/platform-roles')).body
    expect(list.canCreate).toBe(true)
    expect(list.catalog.length).toBeGreaterThan(0)
    expect(list.items.some((r: any) => r.id === created.body.id)).toBe(true)
    expect(list.items.some((r: any) => r.name === '超级管理员' || r.id === 'super_admin')).toBe(false)
    const viewer = await staff(['platform.roles.view'])
    expect((await viewer.client.get('/saas/platform-roles')).body.canCreate).toBe(false)
    expect((await createRole(viewer.client, {})).status).toBe(403)
  })

  it('enforces the delegation rules on every write', async () => {
    const manager = await staff(['platform.roles.manage', 'platform.tenants.view', 'platform.tenants.manage'])
    const settingsRole = (await createRole(operator, { permissions: ['platform.settings.view'] })).body
    const tenantsRole = (await createRole(operator, { permissions: ['platform.tenants.view'] })).body
    const superRow = dbExec(svc, `SELECT id FROM platform_roles WHERE role_key = 'super_admin'`, { settle: false }).trim()
    const list = (await manager.client.get('/saas/platform-roles')).body.items as any[]
    expect(list.find((r) => r.id === settingsRole.id).canEdit).toBe(false)
    expect(list.find((r) => r.id === tenantsRole.id).canEdit).toBe(true)
    const name81 = '名'.repeat(81)
    const cases: [Client, string, Record<string, unknown>, number, string?][] = [
      [operator, settingsRole.id, { permissions: ['platform.settings.manage'] }, 200],
      [manager.client, settingsRole.id, { name: '改名' }, 403],
      [manager.client, tenantsRole.id, { permissions: ['platform.settings.view'] }, 403, '不能授予超出自身授权范围的权限'],
      [
        manager.client,
        manager.roleId,
        { permissions: ['platform.roles.manage', 'platform.users.manage'] },
        403,
        '不能授予超出自身授权范围的权限',
      ],
      [manager.client, tenantsRole.id, { permissions: ['platform.nope'] }, 400, '未知的权限：platform.nope'],
      [manager.client, tenantsRole.id, { name: '  ' }, 400, '请输入角色名称'],
      [manager.client, tenantsRole.id, { name: name81 }, 400, '角色名称最多80字'],
      [manager.client, tenantsRole.id, { name: settingsRole.name }, 409, '角色名称已存在'],
      [manager.client, tenantsRole.id, {}, 400],
      [operator, superRow, { name: 'x' }, 404],
      [operator, 'nope', { name: 'x' }, 404],
    ]
    for (const [c, id, body, status, message] of cases) {
      const res = await c.patch(`/saas/platform-roles/${id}`, body)
      expect(res.status, `${id} ${JSON.stringify(body)} ${res.text}`).toBe(status)
      if (message) expect(res.body.message).toBe(message)
    }
    const dup = await createRole(operator, { name: settingsRole.name })
    expect([dup.status, dup.body.message]).toEqual([409, '角色名称已存在'])
    // Deleting tenants brings viewing them; the stored set is sorted.
    const ticked = await operator.patch(`/saas/platform-roles/${tenantsRole.id}`, { permissions: ['platform.tenants.delete'] })
    expect(ticked.body.permissions).toEqual(['platform.tenants.delete', 'platform.tenants.view'])
    const log = dbExec(svc, `SELECT action FROM operation_logs WHERE action LIKE ${sqlText(`修改平台角色权限 ${tenantsRole.name}%`)}`, {
      settle: false,
    })
    expect(log).toContain('+删除租户')
  })

  it('a switched-off role grants nothing from the next request on', async () => {
    const member = await staff(['platform.settings.view'])
    expect((await member.client.get('/auth/me')).body.permissions).toContain('platform.settings.view')
    expect((await operator.patch(`/saas/platform-roles/${member.roleId}`, { enabled: false })).status).toBe(200)
    expect((await member.client.get('/auth/me')).body.permissions).not.toContain('platform.settings.view')
  })
})

describe('tenant role defaults', () => {
  const preset = (over: Record<string, unknown> = {}) => ({
    id: `default-${crypto.randomUUID()}`,
    name: `预设${uid()}`,
    description: '',
    enabled: true,
    permissions: ['account.view'],
    ...over,
  })

  it('only the super administrator reads and writes them', async () => {
    const settings = await staff(['platform.settings.manage'])
    expect((await settings.client.get('/saas/tenant-role-defaults')).status).toBe(403)
    expect((await settings.client.put('/saas/tenant-role-defaults', { roles: [] })).status).toBe(403)
    const res = await operator.get('/saas/tenant-role-defaults')
    expect(res.status).toBe(200)
    expect(res.body.catalog.length).toBeGreaterThan(0)
  })

  it('refuses bad lists with their messages', async () => {
    const same = preset()
    const cases: [unknown[], string][] = [
      [[preset({ id: 'default-1' })], '默认角色标识无效'],
      [[preset({ id: 'admin' })], '默认角色标识无效'],
      [[same, { ...same, name: '别名' }], '默认角色标识重复'],
      [[preset({ name: ' ' })], '请输入角色名称'],
      [[preset({ name: '名'.repeat(41) })], '角色名称最多40字'],
      [[preset({ name: '管理员' })], '管理员为固定身份，请换一个名称'],
      [[preset({ name: '同名' }), preset({ name: '同名' })], '默认角色名称重复'],
      [[preset({ description: '说'.repeat(201) })], '角色说明最多200字'],
      [Array.from({ length: 51 }, () => preset()), '默认角色最多 50 个'],
    ]
    for (const [roles, message] of cases) {
      const res = await operator.put('/saas/tenant-role-defaults', { roles })
      expect([res.status, res.body?.message]).toEqual([400, message])
    }
  })

  it('stores the normalised list and applies it to tenants created afterwards only', async () => {
    const before = await registerTenant(svc, operator)
    const on = preset({ name: '运营', permissions: ['dashboard.view', 'games.manage', 'nope'] })
    const off = preset({ name: '停用', enabled: false })
    const res = await operator.put('/saas/tenant-role-defaults', { roles: [on, off] })
    expect(res.status, res.text).toBe(200)
    expect(res.body.roles[0]).toEqual({ ...on, permissions: ['account.view', 'dashboard.view'] })
    expect((await operator.get('/saas/tenant-role-defaults')).body.roles).toEqual(res.body.roles)
    const roleNames = (tenantId: string) =>
      dbExec(svc, `SELECT name FROM tenant_roles WHERE tenant_id = ${sqlText(tenantId)} ORDER BY name`, { settle: false }).trim()
    const after = await registerTenant(svc, operator)
    expect(roleNames(after.tenantId)).toBe('运营')
    const created = await operator.postEncrypted('/saas/tenants', {
      name: `预设租户${uid()}`,
      enabled: true,
      customerService: false,
      loginUsername: `ps${uid()}`,
      loginPassword: 'Password-1',
    })
    expect(roleNames(created.body.id)).toBe('运营')
    expect(roleNames(before.tenantId)).not.toContain('运营')
  })
})

describe('platform profile', () => {
  it("checks the e-mail and lengths with the page's messages", async () => {
    const profile = (await operator.get('/saas/platform-profile')).body
    const cases: [Record<string, unknown>, number, string?][] = [
      [{ email: 'a@b' }, 200],
      [{ email: '' }, 200],
      [{ email: 'a b@c' }, 400, '邮箱格式无效'],
      [{ email: 'a@' }, 400, '邮箱格式无效'],
      [{ email: '@b' }, 400, '邮箱格式无效'],
      [{ name: '' }, 400, '请输入平台名称'],
      [{ name: '名'.repeat(31) }, 400, '平台名称最多30字'],
      [{ phone: '1'.repeat(31) }, 400, '联系电话最多30字'],
      [{ wechat: 'w'.repeat(51) }, 400, '客服微信最多50字'],
      [{ email: `${'e'.repeat(96)}@b.cn` }, 400, '联系邮箱最多100字'],
      [{ hours: 'h'.repeat(51) }, 400, '服务时间最多50字'],
      [{ icp: 'i'.repeat(51) }, 400, '备案号最多50字'],
    ]
    for (const [patch, status, message] of cases) {
      const res = await operator.put('/saas/platform-profile', { ...profile, ...patch })
      expect([res.status, res.body?.message], JSON.stringify(patch)).toEqual([status, message ?? res.body?.message])
    }
  })
})
