import { afterEach, describe, expect, it } from 'vitest'
import { createMemoryHistory, createRouter } from 'vue-router'
import type { IdentityRecord } from '../identity/identity'
import {
  canAccessPath,
  defaultLandingPath,
  filterMenuTree,
  findTabsOwner,
  hubMenuGroups,
  hubMenuItems,
  identityMenuTree,
  installMenuRoutes,
  menuResetCount,
  menusReady,
  normalizeLegacyPath,
  pageTitles,
  resetMenuRoutes,
  safeRedirect,
  visibleMenuRoutes,
} from './menus'
import { canVisitLocation, staticRoutes } from './routes'

const tenant = (permissions: string[], extra: Partial<IdentityRecord> = {}): IdentityRecord => ({
  username: 't',
  isAdmin: false,
  roles: [],
  workspace: 'tenant',
  permissions,
  ...extra,
})
const platform = (permissions: string[], extra: Partial<IdentityRecord> = {}): IdentityRecord => ({
  username: 'p',
  isAdmin: false,
  roles: [],
  workspace: 'platform',
  permissions,
  ...extra,
})

function freshRouter() {
  return createRouter({ history: createMemoryHistory(), routes: staticRoutes() })
}

afterEach(() => resetMenuRoutes())

describe('visible menu', () => {
  it('an operator with only the operation-log key sees 系统 > 运维日志 with six items and lands on the log', () => {
    const identity = platform(['platform.operation-logs.view'])
    installMenuRoutes(freshRouter(), identity)
    const tree = identityMenuTree.value
    expect(tree.map((n) => n.label)).toEqual(['系统'])
    const ops = tree[0].children!
    expect(ops.map((n) => n.label)).toEqual(['运维日志'])
    expect(ops[0].children!.map((n) => n.label)).toEqual(['操作日志', '平台风控', '通信日志', '任务步骤', '同步明细', '店铺会话'])
    expect(defaultLandingPath(identity)).toBe('/logs/operations')
  })

  it('a tenant with only selection.view gets the tabs item and lands on its first tab', () => {
    const identity = tenant(['selection.view'])
    installMenuRoutes(freshRouter(), identity)
    const [selection] = identityMenuTree.value
    expect(selection).toMatchObject({ label: '选号管理', type: 'item', path: '/selection/entries' })
    expect(selection.tabs!.map((t) => t.path)).toEqual(['/selection/entries', '/selection/stats'])
    expect(findTabsOwner(identityMenuTree.value, '/selection/stats')?.id).toBe('tenant.selection')
    expect(defaultLandingPath(identity)).toBe('/selection/entries')
  })

  it.each([
    ['account.create only', tenant(['account.create']), '/account-entry'],
    ['company.view only', tenant(['company.view']), '/settings/company'],
    ['nothing', tenant([]), '/no-access'],
    ['a platform identity with tenants', platform(['platform.tenants.view', 'platform.catalog.view']), '/tenants'],
    ['a tenant with workbench', tenant(['account.view', 'dashboard.view']), '/workbench'],
    ['a tenant without workbench', tenant(['account.view']), '/accounts'],
    ['the super administrator', { username: 's', isAdmin: false, roles: [], isSuperAdmin: true } as IdentityRecord, '/tenants'],
  ])('landing for %s', (_name, identity, landing) => {
    installMenuRoutes(freshRouter(), identity)
    expect(defaultLandingPath(identity)).toBe(landing)
  })

  it('menus not installed: only settings and entry rules hold and landing is /no-access', () => {
    const identity = tenant(['account.view', 'account.create'])
    expect(menusReady.value).toBe(false)
    expect(canAccessPath(identity, '/accounts')).toBe(false)
    expect(canAccessPath(identity, '/account-entry')).toBe(true)
    expect(canAccessPath(identity, '/settings/profile')).toBe(true)
    expect(canAccessPath(identity, '/users')).toBe(false)
    expect(defaultLandingPath(identity)).toBe('/no-access')
  })

  it('registers and removes one route per visible item and counts resets', () => {
    const router = freshRouter()
    installMenuRoutes(router, tenant(['account.view']))
    expect(router.hasRoute('menu:tenant.accounts')).toBe(true)
    expect(router.hasRoute('menu:tenant.workbench')).toBe(false)
    expect(router.resolve('/accounts').name).toBe('menu:tenant.accounts')
    expect(router.resolve('/accounts').matched[0].name).toBe('workbench-frame')
    expect(Object.keys(pageTitles.value)).toEqual(['/accounts', '/tasks'])
    const before = menuResetCount.value
    resetMenuRoutes()
    expect(menuResetCount.value).toBe(before + 1)
    expect(router.hasRoute('menu:tenant.accounts')).toBe(false)
    expect(router.resolve('/accounts').name).toBe('unmatched')
    expect(visibleMenuRoutes.value).toEqual([])
  })
})

describe('redirect and legacy rules', { timeout: 30000 }, () => {
  it('safeRedirect keeps visible paths with their query and refuses the rest', () => {
    const identity = tenant(['account.view', 'dashboard.view'])
    installMenuRoutes(freshRouter(), identity)
    expect(safeRedirect(identity, '/accounts?tab=sold#top')).toBe('/accounts?tab=sold#top')
    expect(safeRedirect(identity, '//evil.example/accounts')).toBe('/workbench')
    expect(safeRedirect(identity, '/accounts\\x')).toBe('/workbench')
    expect(safeRedirect(identity, '/auto-pricing')).toBe('/workbench')
    expect(safeRedirect(identity, 'https://evil.example')).toBe('/workbench')
    expect(safeRedirect(identity, undefined)).toBe('/workbench')
  })

  it.each([
    ['/Settings/Users/', '/users'],
    ['/platform-users', '/users'],
    ['/platform-roles/', '/settings/roles'],
    ['/settings/tenants', '/tenants'],
    ['/', '/'],
    ['///', '/'],
    ['/Accounts', '/accounts'],
  ])('normalizeLegacyPath(%s) = %s', (input, output) => {
    expect(normalizeLegacyPath(input)).toBe(output)
  })

  it.each([
    ['/settings?section=employees', '/organization'],
    ['/settings?section=departments', '/organization'],
    ['/settings?section=dictionary-items', '/platforms'],
    ['/settings?section=game-servers', '/game-servers'],
    ['/settings?section=anything', '/games'],
    ['/settings', '/settings/profile'],
    ['/profile', '/settings/profile'],
    ['/platform-users', '/users'],
  ])('legacy route %s goes to %s without query', async (from, to) => {
    const router = freshRouter()
    await router.push(from)
    expect(router.currentRoute.value.fullPath).toBe(to)
  })
})

describe('settings hubs and menu trees', () => {
  it('personal hub tabs are open to both kinds; hub items point at the first allowed tab', () => {
    for (const identity of [tenant([]), platform([])]) {
      expect(canAccessPath(identity, '/settings/profile')).toBe(true)
      expect(canAccessPath(identity, '/settings/devices')).toBe(true)
    }
    const all = () => true
    expect(hubMenuItems('platform', all).map((i) => [i.id, i.path])).toEqual([
      ['hub:organization', '/users'],
      ['hub:system', '/settings/platform-profile'],
      ['hub:personal', '/settings/profile'],
    ])
    const groups = hubMenuGroups('tenant', (p) => p !== '/settings/company')
    expect(groups[0].children!.map((c) => c.id)).toEqual([
      'hub:organization:/organization',
      'hub:organization:/settings/roles',
      'hub:organization:/settings/business',
    ])
  })

  it('filterMenuTree drops empty nodes and keeps separators only between kept nodes', () => {
    const tree = [
      { id: 's0', type: 'separator' as const, sort: 0 },
      { id: 'a', type: 'item' as const, sort: 1, path: '/a' },
      { id: 's1', type: 'separator' as const, sort: 2 },
      { id: 's2', type: 'separator' as const, sort: 3 },
      { id: 'g', type: 'group' as const, sort: 4, children: [{ id: 'b', type: 'item' as const, sort: 0, path: '/b' }] },
      {
        id: 't',
        type: 'item' as const,
        sort: 5,
        path: '/c',
        tabs: [
          { id: 'c', type: 'item' as const, sort: 0, path: '/c' },
          { id: 'd', type: 'item' as const, sort: 1, path: '/d' },
        ],
      },
      { id: 's3', type: 'separator' as const, sort: 6 },
    ]
    const kept = filterMenuTree(tree, (p) => p !== '/b' && p !== '/c')
    expect(kept.map((n) => n.id)).toEqual(['a', 's2', 't'])
    expect(kept[2].path).toBe('/d')
  })

  it('canVisit checks the route meta permission of settings pages', () => {
    const router = freshRouter()
    const identity = tenant(['account.view'])
    installMenuRoutes(router, identity)
    expect(canVisitLocation(router, identity, '/accounts')).toBe(true)
    expect(canVisitLocation(router, identity, '/settings/company')).toBe(false)
    expect(canVisitLocation(router, tenant(['company.view']), '/settings/company')).toBe(true)
    expect(canVisitLocation(router, identity, '/settings/profile')).toBe(true)
    expect(canVisitLocation(router, identity, '/users')).toBe(false)
    expect(canVisitLocation(router, identity, '/nowhere')).toBe(false)
  })
})

describe('page frame tabs', () => {
  it('gives a settings hub its visible tabs and a tabbed menu item its tabs', async () => {
    const { framePageTabs } = await import('./pageFrame')
    const { useIdentity } = await import('../identity/useIdentity')
    const router = freshRouter()
    const identity = tenant(['company.view', 'selection.view'])
    useIdentity().setIdentity(identity)
    installMenuRoutes(router, identity)
    expect(framePageTabs(router, { path: '/settings/company', meta: { settingsHub: 'organization' } })).toEqual({
      title: '组织管理',
      tabs: [
        { path: '/settings/company', label: '公司信息' },
        { path: '/settings/business', label: '业务配置' },
      ],
    })
    expect(framePageTabs(router, { path: '/selection/stats' })).toEqual({
      title: '选号管理',
      tabs: [
        { path: '/selection/entries', label: '访问入口' },
        { path: '/selection/stats', label: '访问统计' },
      ],
    })
    expect(framePageTabs(router, { path: '/accounts' })).toBeNull()
    useIdentity().reset()
  })
})
