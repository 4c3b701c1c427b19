import { existsSync, readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { hasPermission, isPlatformWorkspace, parseIdentity, roleText, type IdentityRecord } from './identity'
import { useIdentity } from './useIdentity'

const id = (extra: Partial<IdentityRecord> & Record<string, unknown> = {}) =>
  ({ username: 'u', isAdmin: false, roles: [], ...extra }) as IdentityRecord

describe('identity check', () => {
  it('keeps the listed fields, drops others and maps roles null and catalogLocked', () => {
    const parsed = parseIdentity({
      username: 'a',
      isAdmin: true,
      roles: null,
      catalogLocked: 'yes',
      extra: 1,
      company: { name: 'c', shortName: '', logo: '', contact: '', phone: '', address: '', intro: '' },
    })
    expect(parsed).toEqual({
      username: 'a',
      isAdmin: true,
      roles: [],
      catalogLocked: false,
      company: { name: 'c', shortName: '', logo: '', contact: '', phone: '', address: '', intro: '' },
    })
  })

  it.each([
    ['roles missing', { username: 'a', isAdmin: false }],
    ['username null', { username: null, isAdmin: false, roles: [] }],
    ['permissions null', { username: 'a', isAdmin: false, roles: [], permissions: null }],
    ['a number role', { username: 'a', isAdmin: false, roles: [1] }],
    ['workspace unknown', { username: 'a', isAdmin: false, roles: [], workspace: 'admin' }],
    ['tenantId a number', { username: 'a', isAdmin: false, roles: [], tenantId: 7 }],
    ['company field missing', { username: 'a', isAdmin: false, roles: [], company: { name: 'x' } }],
    ['isSuperAdmin a string', { username: 'a', isAdmin: false, roles: [], isSuperAdmin: 'true' }],
    ['not an object', '<html>'],
  ])('%s is invalid', (_name, raw) => {
    expect(parseIdentity(raw)).toBeNull()
  })
})

// [name, identity, key, expected]
const CASES: Array<[string, Partial<IdentityRecord>, string, boolean]> = [
  ['legacy sales: listing review', { roles: ['sales'] }, 'account.listing-review', true],
  ['legacy sales: void', { roles: ['sales'] }, 'account.void', false],
  ['legacy sales: account.view', { roles: ['sales'] }, 'account.view', true],
  ['legacy sales: dashboard.view', { roles: ['sales'] }, 'dashboard.view', true],
  ['legacy sales: games.view via account.view', { roles: ['sales'] }, 'games.view', true],
  ['legacy: role key itself', { roles: ['company.view'] }, 'company.view', true],
  ['legacy admin: anything', { isAdmin: true }, 'roles.manage', true],
  ['legacy admin: games.manage never', { isAdmin: true }, 'games.manage', false],
  ['legacy empty username: no account.view', { username: '' }, 'account.view', false],
  ['tenant []: account.view', { permissions: [] }, 'account.view', false],
  ['tenant []: games.view', { permissions: [] }, 'games.view', false],
  ['tenant admin []: games.manage', { isAdmin: true, permissions: [] }, 'games.manage', false],
  ['tenant admin []: listed only', { isAdmin: true, permissions: [] }, 'roles.manage', false],
  ['tenant: attributes.view via account.view', { permissions: ['account.view'] }, 'attributes.view', true],
  ['tenant: game-servers.manage', { permissions: ['game-servers.manage'] }, 'game-servers.manage', false],
  ['super: games.manage', { isSuperAdmin: true }, 'games.manage', true],
  ['super locked: games.manage', { isSuperAdmin: true, catalogLocked: true }, 'games.manage', false],
  ['super locked: attributes.edit', { isSuperAdmin: true, catalogLocked: true }, 'attributes.edit', false],
  ['super locked: attributes.view', { isSuperAdmin: true, catalogLocked: true }, 'attributes.view', true],
  ['super: platforms.manage', { isSuperAdmin: true }, 'platforms.manage', false],
  ['super: platforms.view', { isSuperAdmin: true }, 'platforms.view', true],
  ['super: users.manage', { isSuperAdmin: true }, 'users.manage', true],
  ['super: platform.anything', { isSuperAdmin: true }, 'platform.tenants.view', true],
  ['super: account.view', { isSuperAdmin: true }, 'account.view', false],
  ['super in tenant workspace: tenant rule', { isSuperAdmin: true, workspace: 'tenant', permissions: [] }, 'games.manage', false],
  ['platform catalog.view: platforms.view', { workspace: 'platform', permissions: ['platform.catalog.view'] }, 'platforms.view', true],
  ['platform catalog.view: games.view', { workspace: 'platform', permissions: ['platform.catalog.view'] }, 'games.view', true],
  ['platform catalog.view: attributes.view', { workspace: 'platform', permissions: ['platform.catalog.view'] }, 'attributes.view', false],
  [
    'platform attributes.view: game-servers.view',
    { workspace: 'platform', permissions: ['platform.attributes.view'] },
    'game-servers.view',
    true,
  ],
  [
    'platform attributes.manage: attribute-groups.edit',
    { workspace: 'platform', permissions: ['platform.attributes.manage'] },
    'attribute-groups.edit',
    true,
  ],
  ['platform catalog.manage: games.manage', { workspace: 'platform', permissions: ['platform.catalog.manage'] }, 'games.manage', true],
  [
    'platform locked catalog.manage: games.manage',
    { workspace: 'platform', catalogLocked: true, permissions: ['platform.catalog.manage'] },
    'games.manage',
    false,
  ],
  [
    'platform locked: platform.catalog.manage',
    { workspace: 'platform', catalogLocked: true, permissions: ['platform.catalog.manage'] },
    'platform.catalog.manage',
    false,
  ],
  ['platform: tenant key unknown', { workspace: 'platform', permissions: ['account.view'] }, 'account.view', false],
  ['platform admin flag is not super', { workspace: 'platform', isAdmin: true, permissions: [] }, 'platform.users.view', false],
]

describe('hasPermission', () => {
  it.each(CASES)('%s', (_name, extra, key, expected) => {
    expect(hasPermission(id(extra), key)).toBe(expected)
  })

  // The same table is run against the service's copy of the rule.
  const shared = resolve(__dirname, '../../../tests/permissions/cases.json')
  it.runIf(existsSync(shared))('agrees with the shared permission case table', () => {
    const table = JSON.parse(readFileSync(shared, 'utf8'))
    expect(table.hasPermission.length).toBeGreaterThan(0)
    for (const c of table.hasPermission) {
      expect(hasPermission(c.identity, c.key), c.name).toBe(c.expected)
    }
    const { setIdentity, canEdit, reset } = useIdentity()
    for (const c of table.canEdit ?? []) {
      setIdentity(parseIdentity(c.identity)!)
      expect(canEdit(c.record, c.key), c.name).toBe(c.expected)
    }
    reset()
  })
})

describe('workspace and role text', () => {
  it('derives the workspace and the role text', () => {
    expect(isPlatformWorkspace(id({ isSuperAdmin: true }))).toBe(true)
    expect(isPlatformWorkspace(id({ isSuperAdmin: true, workspace: 'tenant' }))).toBe(false)
    expect(roleText(id({ isSuperAdmin: true, roleNames: ['x'] }))).toBe('超级管理员')
    expect(roleText(id({ roleNames: ['销售', '仓管'] }))).toBe('销售、仓管')
    expect(roleText(id({ workspace: 'platform' }))).toBe('用户')
    expect(roleText(id({ isAdmin: true }))).toBe('管理员')
    expect(roleText(id())).toBe('普通用户')
  })
})

describe('canEdit', () => {
  it('needs the key and either admin or a matching non-empty creator', () => {
    const { setIdentity, canEdit, reset } = useIdentity()
    setIdentity(id({ permissions: ['account.edit'], actorId: 'u1' }))
    expect(canEdit({ createdBy: 'u1' })).toBe(true)
    expect(canEdit({ createdBy: 'u2' })).toBe(false)
    setIdentity(id({ permissions: ['account.edit'] }))
    expect(canEdit({ createdBy: '' })).toBe(false)
    expect(canEdit({})).toBe(false)
    setIdentity(id({ permissions: ['account.edit'], isAdmin: true }))
    expect(canEdit({ createdBy: 'u2' })).toBe(true)
    setIdentity(id({ permissions: [], isAdmin: true }))
    expect(canEdit({ createdBy: 'u2' })).toBe(false)
    reset()
  })
})
