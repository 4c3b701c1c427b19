import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import {
  applyDashboardRule,
  applyPlatformRoleImplications,
  coverDisabled,
  coverState,
  groupPermissionCatalog,
  platformPermissionGroups,
  toggleCover,
  withoutBasicCapabilities,
  type PermissionCatalogGroup,
  type PermissionCatalogItem,
  type PermissionCatalogPage,
} from './catalog'

const item = (id: string, extra: Partial<PermissionCatalogItem> = {}): PermissionCatalogItem => ({ id, label: id, ...extra })
const page = (id: string, items: PermissionCatalogItem[], extra: Partial<PermissionCatalogPage> = {}): PermissionCatalogPage => ({
  id,
  title: id,
  items,
  ...extra,
})

describe('grouping', () => {
  it('regroups pages by groupId in the order of their first page', () => {
    const catalog: PermissionCatalogGroup[] = [
      { title: 'A', pages: [page('a1', [item('k1')]), page('x1', [item('k2')], { groupId: 'x', groupTitle: 'X' })] },
      { title: 'B', pages: [page('b1', [item('k3')]), page('x2', [item('k4')], { groupId: 'x', groupTitle: 'ignored' })] },
    ]
    expect(groupPermissionCatalog(catalog).map((g) => [g.id, g.title, g.pages.map((p) => p.id)])).toEqual([
      ['catalog:0', 'A', ['a1']],
      ['x', 'X', ['x1', 'x2']],
      ['catalog:1', 'B', ['b1']],
    ])
  })

  it('wraps the platform catalogue and disables what cannot be given', () => {
    const groups = platformPermissionGroups([
      page('users', [item('platform.users.view'), item('platform.users.manage', { superOnly: true })], {
        groupId: 'system',
        groupTitle: '系统',
      }),
      page('logs', [item('platform.agent')], { disabled: true }),
      page('tasks', [item('platform.tasks.view', { disabled: true })]),
    ])
    expect(groups.map((g) => [g.id, g.title])).toEqual([
      ['system', '系统'],
      ['catalog:0', '平台功能'],
    ])
    const disabled = Object.fromEntries(groups.flatMap((g) => g.pages.flatMap((p) => p.items.map((i) => [i.id, i.disabled]))))
    expect(disabled).toEqual({
      'platform.users.view': false,
      'platform.users.manage': true,
      'platform.agent': true,
      'platform.tasks.view': true,
    })
  })

  it('drops the basic capabilities and what is left empty', () => {
    const catalog: PermissionCatalogGroup[] = [
      { title: 'A', pages: [page('org', [item('departments.view'), item('users.manage')]), page('roles', [item('roles.manage')])] },
      { title: 'B', pages: [page('only', [item('users.manage')])] },
    ]
    expect(withoutBasicCapabilities(catalog)).toEqual([{ title: 'A', pages: [page('org', [item('departments.view')])] }])
  })
})

describe('tri-state and toggling', () => {
  const mixed = [item('a'), item('b'), item('c', { disabled: true })]
  const allDisabled = [item('x', { disabled: true }), item('y', { disabled: true })]
  it.each([
    ['none of the enabled', mixed, ['c'], false],
    ['some enabled', mixed, ['a'], 'indeterminate'],
    ['all enabled, the disabled one off', mixed, ['a', 'b'], true],
    ['only disabled items: counted all', allDisabled, ['x'], 'indeterminate'],
    ['only disabled items, all on', allDisabled, ['x', 'y'], true],
    ['nothing covered', [], ['a'], false],
  ] as const)('%s', (_, items, selected, expected) => {
    expect(coverState(items, selected)).toBe(expected)
  })

  it('changes enabled items only', () => {
    expect(toggleCover(mixed, ['c'], true).sort()).toEqual(['a', 'b', 'c'])
    expect(toggleCover(mixed, ['a', 'b'], true).sort()).toEqual(['a', 'b'])
    expect(toggleCover(mixed, ['a', 'c', 'z'], false)).toEqual(['c', 'z'])
    expect(toggleCover(allDisabled, ['x'], false)).toEqual(['x'])
    expect(coverDisabled(allDisabled, false)).toBe(true)
    expect(coverDisabled(mixed, false)).toBe(false)
    expect(coverDisabled(mixed, true)).toBe(true)
  })
})

describe('set rules', () => {
  const shared = JSON.parse(readFileSync(resolve(__dirname, '../../../tests/permissions/sets.json'), 'utf8'))
  const sorted = (keys: string[]) => [...keys].sort()

  it('dashboard rule on a saved set (shared table)', () => {
    for (const c of shared.dashboardRule) expect(sorted(applyDashboardRule(c.input, true)), c.name).toEqual(c.expected)
  })

  it('dashboard rule while ticking', () => {
    expect(sorted(applyDashboardRule(['dashboard.view'], false))).toEqual([])
    expect(sorted(applyDashboardRule(['dashboard.view', 'x'], false))).toEqual(['x'])
    expect(sorted(applyDashboardRule(['account.view'], false))).toEqual(['account.view'])
  })

  it('platform implications (shared table)', () => {
    for (const c of shared.platformImplications) {
      const assignable = new Set<string>(c.assignable ?? [...c.expected, ...c.input])
      expect(sorted(applyPlatformRoleImplications(c.input, assignable)), c.name).toEqual(c.expected)
    }
  })
})
