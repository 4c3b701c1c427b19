import { describe, expect, it } from 'vitest'
import type { SaasUserRecord, TenantOption } from '../api'
import {
  buildBody,
  followChange,
  openState,
  roleLabels,
  saveBlock,
  tenantChoices,
  type UserDialogContext,
  type UserDialogState,
} from './userDialogState'
import { resetPasswordProblems, userPasses } from './userList'

const tenant = (id: string, flags: Partial<TenantOption> = {}): TenantOption => ({
  id,
  name: `租户${id}`,
  canAssignMembership: true,
  canCreateAdmin: true,
  canCreateEmployee: true,
  ...flags,
})
const tenants = [
  tenant('a'),
  tenant('b', { canCreateEmployee: false }),
  tenant('c', { canAssignMembership: false, canCreateAdmin: false, canCreateEmployee: false }),
]
const creating: UserDialogContext = { item: null, tenants }

const user = (over: Partial<SaasUserRecord>): SaasUserRecord => ({
  id: 'u1',
  username: 'user1',
  displayName: '用户',
  role: 'employee',
  roles: [],
  tenantId: '',
  tenantName: '',
  tenantMembership: null,
  enabled: true,
  canEdit: true,
  canResetPassword: true,
  canManageMembership: false,
  ...over,
})

/** Applies a change the way the dialog does: snapshot, change, follow. */
function change(s: UserDialogState, ctx: UserDialogContext, edit: (s: UserDialogState) => void) {
  const before = structuredClone(s)
  edit(s)
  followChange(before, s, ctx)
}

describe('user dialog scope memory', () => {
  it('presets the membership role from the tenant role and restores it when the box is unticked', () => {
    const s = openState(null)
    change(s, creating, (x) => (x.tenantId = 'a'))
    expect(s.role).toBe('employee')
    s.roles = ['r-tenant']
    change(s, creating, (x) => (x.platformBox = true))
    expect(s.membershipRoleId).toBe('r-tenant')
    expect(s.roles).toEqual([])
    s.roles = ['p-role']
    change(s, creating, (x) => (x.platformBox = false))
    expect(s.roles).toEqual(['r-tenant'])
    change(s, creating, (x) => (x.platformBox = true))
    expect(s.roles).toEqual(['p-role'])
  })

  it('presets "tenant_admin" when the account was going to be the administrator', () => {
    const s = openState(null)
    change(s, creating, (x) => (x.tenantId = 'a'))
    change(s, creating, (x) => (x.role = 'tenant_admin'))
    change(s, creating, (x) => (x.platformBox = true))
    expect(s.membershipRoleId).toBe('tenant_admin')
  })

  it('a tenant without employees forces the administrator; a new tenant clears the membership role', () => {
    const s = openState(null)
    change(s, creating, (x) => (x.tenantId = 'b'))
    expect(s.role).toBe('tenant_admin')
    change(s, creating, (x) => (x.tenantId = 'a'))
    expect(s.role).toBe('employee')
    change(s, creating, (x) => (x.platformBox = true))
    s.membershipRoleId = 'r1'
    change(s, creating, (x) => (x.tenantId = 'b'))
    expect(s.membershipRoleId).toBe('')
  })
})

describe('user dialog body and save gating', () => {
  it.each([
    [
      'no tenant: a platform account, membership null',
      (s: UserDialogState) => (s.roles = ['p1']),
      { role: 'platform_user', tenantId: '', roles: ['p1'], tenantMembership: null },
    ],
    [
      'tenant administrator: no roles',
      (s: UserDialogState) => Object.assign(s, { tenantId: 'a', role: 'tenant_admin', roles: ['x'] }),
      { role: 'tenant_admin', tenantId: 'a', roles: [] },
    ],
    [
      'platform account with membership',
      (s: UserDialogState) => Object.assign(s, { tenantId: 'a', platformBox: true, roles: ['p1'], membershipRoleId: 'tenant_admin' }),
      { role: 'platform_user', tenantId: '', roles: ['p1'], tenantMembership: { roleId: 'tenant_admin', tenantId: 'a' } },
    ],
  ])('%s', (_name, edit, expected) => {
    const s = openState(null)
    Object.assign(s, { username: ' neo ', displayName: ' 新 ', password: 'secret123' })
    edit(s)
    expect(buildBody(s, creating)).toMatchObject({ username: 'neo', displayName: '新', password: 'secret123', ...expected })
  })

  it('an update leaves out kind and tenant, and the password when empty', () => {
    const item = user({ role: 'employee', tenantId: 'a', roles: ['r1'] })
    const body = buildBody(openState(item), { item, tenants })
    expect(body).toEqual({ username: 'user1', displayName: '用户', enabled: true, roles: ['r1'] })
  })

  it.each([
    ['two roles held', user({ roles: ['r1', 'r2'] }), true, '此账号原先分配了多个角色，请明确重新选择一个角色后保存'],
    [
      'membership without a role',
      user({ role: 'platform_user', tenantMembership: { tenantId: 'a', roleId: '' } }),
      true,
      '请选择一个租户角色',
    ],
    ['options not there yet', user({ roles: ['r1'], tenantId: 'a' }), false, '正在加载角色'],
    ['administrator needs no options', user({ role: 'tenant_admin', tenantId: 'a' }), false, ''],
    ['ready', user({ roles: ['r1'], tenantId: 'a' }), true, ''],
  ])('%s', (_name, item, ready, expected) => {
    expect(saveBlock(openState(item), { item, tenants }, ready)).toBe(expected)
  })

  it('offers the tenants the actor may use, and always the chosen one', () => {
    expect(tenantChoices(openState(null), creating).map((t) => t.id)).toEqual(['a', 'b'])
    const item = user({ role: 'employee', tenantId: 'c' })
    expect(tenantChoices(openState(item), { item, tenants }).map((t) => t.id)).toEqual(['c'])
  })
})

describe('user list', () => {
  it('labels roles from names, kinds or options', () => {
    const options = [{ id: 'p1', name: '运营', enabled: false, canAssign: true }]
    expect(roleLabels(user({ role: 'super_admin' }), options)).toEqual(['超级管理员'])
    expect(roleLabels(user({ role: 'platform_user', roles: ['p1', 'gone'] }), options)).toEqual(['运营（已停用）', '未知角色'])
    expect(roleLabels(user({ roles: [] }), options)).toEqual(['未分配角色'])
    expect(roleLabels(user({ roleNames: ['仓管'] }), options)).toEqual(['仓管'])
  })

  it.each([
    [{ keyword: ' USER1 用 ' }, true],
    [{ keyword: 'nobody' }, false],
    [{ tenant: '__none__' }, false],
    [{ tenant: 'a' }, true],
    [{ role: '仓管' }, true],
    [{ role: '客服' }, false],
    [{ status: 'disabled' }, false],
  ])('filter %o → %s', (filters, passes) => {
    const u = user({ tenantMembership: { tenantId: 'a', roleId: 'r' } })
    expect(userPasses(u, ['仓管'], filters)).toBe(passes)
  })

  it.each([
    ['1234567', '1234567', '新密码需为8–72字节', ''],
    ['一二三四五六七八', '一二三四五六七八', '', ''],
    ['a'.repeat(73), 'x', '新密码需为8–72字节', '两次输入的新密码不一致'],
    ['', '', '请输入新密码', '请再次输入新密码'],
  ])('reset password %s', (password, confirm, first, second) => {
    expect(resetPasswordProblems(password, confirm)).toEqual({ password: first, confirm: second })
  })
})
