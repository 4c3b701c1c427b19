import { describe, expect, it } from 'vitest'
import { ADMIN_ROLE_ID, adminRoleKeys, keptSelection, movedOrder, nextRoleKeys } from './roleRules'

const role = (id: string) => ({ id, name: id, description: '', enabled: true })
const roles = [role('a'), role('b'), role('c')]

describe('role card', () => {
  it.each([
    ['keys outside the catalogue are kept', ['old.key', 'company.view'], ['statistics.view'], true, ['old.key', 'statistics.view']],
    ['ticking the workbench brings the inventory view', [], ['dashboard.view'], true, ['dashboard.view', 'account.view']],
    ['unticking the inventory view drops the workbench', ['dashboard.view', 'account.view'], ['dashboard.view'], false, []],
    ['an empty role stays empty', [], [], false, []],
  ])('%s', (_, current, selection, checked, expected) => {
    const offered = new Set(['company.view', 'statistics.view', 'dashboard.view', 'account.view'])
    expect(nextRoleKeys(current, selection, offered, checked).sort()).toEqual([...expected].sort())
  })

  it('shows the tenant set for the administrator', () => {
    expect(adminRoleKeys({ tenantPermissions: ['a'], permissions: ['b'] })).toEqual(['a'])
    expect(adminRoleKeys({ permissions: ['b'] })).toEqual(['b'])
    expect(adminRoleKeys({})).toEqual([])
  })
})

describe('role list', () => {
  it.each([
    ['a', -1, null],
    ['a', 1, ['b', 'a', 'c']],
    ['c', 1, null],
    ['c', -1, ['a', 'c', 'b']],
    [ADMIN_ROLE_ID, 1, null],
  ] as const)('moves %s by %i', (id, step, expected) => {
    expect(movedOrder(roles, id, step)).toEqual(expected)
  })

  it('falls back to the administrator when the selected role is gone', () => {
    expect(keptSelection(roles, 'b')).toBe('b')
    expect(keptSelection(roles, 'gone')).toBe(ADMIN_ROLE_ID)
    expect(keptSelection([], ADMIN_ROLE_ID)).toBe(ADMIN_ROLE_ID)
  })
})
