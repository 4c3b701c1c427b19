import { describe, expect, it } from 'vitest'
import type { ViewDeclaration } from './declare'
import { buildNavigation, menuSkeleton, settingsHubSkeleton, type MenuSkeletonRow } from './menus'
import { collectDeclarations, viewDeclarations } from './viewRegistry'

const skeleton: MenuSkeletonRow[] = [
  { scope: 'tenant', key: 'group', type: 'group', label: '分组', sort: 2 },
  { scope: 'tenant', key: 'tabs', type: 'tabs', parent: 'group', label: '标签组', sort: 1 },
]
const views: ViewDeclaration[] = [
  { key: 'late', title: '后', scope: 'tenant', path: '/late', policy: { tenantPermission: 'statistics.view' }, menu: { sort: 9 } },
  { key: 'tab-b', title: '乙', scope: 'tenant', path: '/b', menu: { parent: 'tabs', sort: 2 } },
  { key: 'tab-a', title: '甲', scope: 'tenant', path: '/a', menu: { parent: 'tabs', sort: 1 } },
  { key: 'first', title: '首', scope: 'tenant', path: '/first', menu: { sort: 0 } },
  {
    key: 'both',
    title: '两边',
    scope: 'both',
    path: '/both',
    policy: { tenantPermission: 'roles.manage', platformPermission: 'platform.roles.view' },
    settings: { hub: 'system', sort: 2 },
  },
  { key: 'mine', title: '我的', scope: 'both', path: '/mine', settings: { hub: 'personal', sort: 1 } },
  {
    key: 'dict',
    title: '字典',
    scope: 'tenant',
    path: '/dict',
    policy: { tenantPermission: 'dictionary-items.view' },
    settings: { hub: 'system', sort: 1 },
  },
]

describe('navigation built from declarations', () => {
  it('orders menu rows depth first by sort, takes titles as labels and keeps policies by key', () => {
    const nav = buildNavigation(views, skeleton, settingsHubSkeleton)
    expect(nav.menuEntries.map((r) => [r.id, r.parentId, r.label])).toEqual([
      ['tenant.first', '', '首'],
      ['tenant.group', '', '分组'],
      ['tenant.tabs', 'tenant.group', '标签组'],
      ['tenant.tab-a', 'tenant.tabs', '甲'],
      ['tenant.tab-b', 'tenant.tabs', '乙'],
      ['tenant.late', '', '后'],
    ])
    expect(nav.menuEntries.find((r) => r.id === 'tenant.late')).toMatchObject({ type: 'item', path: '/late', component: 'late' })
    expect(nav.viewPolicies).toEqual({
      late: { tenantPermission: 'statistics.view' },
      both: { tenantPermission: 'roles.manage', platformPermission: 'platform.roles.view' },
      dict: { tenantPermission: 'dictionary-items.view' },
    })
  })

  it('puts settings tabs into their hub in sort order; a tab without a policy needs none', () => {
    const hubs = buildNavigation(views, skeleton, settingsHubSkeleton).settingsHubs
    expect(hubs.map((h) => h.id)).toEqual(['organization', 'system', 'personal'])
    expect(hubs[1].tabs).toEqual([
      { path: '/dict', label: '字典', page: 'dict', workspaces: ['tenant'], policy: 'dict' },
      { path: '/both', label: '两边', page: 'both', workspaces: ['platform', 'tenant'], policy: 'both' },
    ])
    expect(hubs[2].tabs[0].policy).toBe('')
  })

  it('refuses a menu place the skeleton does not have and a key declared twice', () => {
    expect(() =>
      buildNavigation([{ key: 'x', title: 'X', scope: 'platform', path: '/x', menu: { parent: 'tabs', sort: 1 } }], skeleton),
    ).toThrow('platform.tabs')
    expect(() => collectDeclarations([{ views: [{ key: 'x', title: 'X' }] }, { views: [{ key: 'x', title: 'Y' }] }])).toThrow('x')
  })

  it("an area's page replaces the planned row of the same key", () => {
    const load = () => Promise.resolve({})
    const all = collectDeclarations(
      [{ views: [{ key: 'dict', title: '字典', load }] }],
      [
        { key: 'dict', title: '旧' },
        { key: 'other', title: '别的' },
      ],
    )
    expect(all.map((v) => [v.key, v.title, !!v.load])).toEqual([
      ['dict', '字典', true],
      ['other', '别的', false],
    ])
  })

  it('the real skeleton holds every parent the real pages name', () => {
    expect(() => buildNavigation(viewDeclarations, menuSkeleton)).not.toThrow()
  })
})
