// Navigation as data: the menu table, view policies and settings hubs, the
// visible menu of an identity, its routes, and the access/landing/redirect rules.
import { computed, markRaw, ref, shallowRef, type Component } from 'vue'
import type { RouteRecordRaw, Router } from 'vue-router'
import {
  BarChart3,
  Building2,
  Cog,
  FileClock,
  Gamepad2,
  LayoutDashboard,
  ListChecks,
  Package,
  ScrollText,
  Store,
  Tags,
  UserRound,
  Users,
  WandSparkles,
} from 'lucide-vue-next'
import { hasPermission, isPlatformSuperAdmin, isPlatformWorkspace, workspaceKind, type IdentityRecord, type WorkspaceKind } from '../identity/identity'
import { viewComponent } from './viewRegistry'

export type MenuType = 'group' | 'submenu' | 'tabs' | 'item' | 'separator'

export interface MenuEntry {
  id: string
  scope: WorkspaceKind
  parentId: string
  type: MenuType
  label: string
  path: string
  component: string
  icon?: Component
  sort: number
}

export interface ViewPolicy {
  tenantPermission?: string
  platformPermission?: string
  superOnly?: boolean
  fullscreen?: boolean
}

export interface MenuNode {
  id: string
  type: 'item' | 'group' | 'submenu' | 'separator'
  label?: string
  icon?: Component
  sort: number
  path?: string
  component?: string
  tabs?: MenuNode[]
  children?: MenuNode[]
}

export interface SettingsTab {
  path: string
  label: string
  /** View key of the page (a key of the view registry). */
  page: string
  workspaces: WorkspaceKind[]
  /** View key in `viewPolicies` whose permissions apply; "" for none. */
  policy: string
}

export interface SettingsHub {
  id: 'organization' | 'system' | 'personal'
  label: string
  icon: Component
  tabs: SettingsTab[]
}

const icon = (c: Component) => markRaw(c)

function row(
  scope: WorkspaceKind,
  key: string,
  type: MenuType,
  parent: string,
  label: string,
  path: string,
  component: string,
  sort: number,
  rowIcon?: Component,
): MenuEntry {
  return {
    id: `${scope}.${key}`,
    scope,
    parentId: parent ? `${scope}.${parent}` : '',
    type,
    label,
    path,
    component,
    sort,
    ...(rowIcon ? { icon: icon(rowIcon) } : {}),
  }
}

export const menuEntries: readonly MenuEntry[] = [
  row('platform', 'tenant-group', 'group', '', '租户运营', '', '', 1),
  row('platform', 'tenants', 'item', 'tenant-group', '租户管理', '/tenants', 'tenants', 1, Building2),
  row('platform', 'platform-accounts', 'item', 'tenant-group', '租户账号', '/platform-accounts', 'platform-accounts', 2, Package),
  row('platform', 'tenant-tasks', 'item', 'tenant-group', '租户任务', '/tenant-tasks', 'tenant-tasks', 3, ListChecks),
  row('platform', 'business-management', 'group', '', '平台资料', '', '', 2),
  row('platform', 'game-catalog', 'tabs', 'business-management', '游戏管理', '', '', 1, Gamepad2),
  row('platform', 'games', 'item', 'game-catalog', '游戏列表', '/games', 'games', 1),
  row('platform', 'game-servers', 'item', 'game-catalog', '游戏区服', '/game-servers', 'game-servers', 3),
  row('platform', 'platforms', 'item', 'business-management', '交易平台', '/platforms', 'platforms', 2, Store),
  row('platform', 'system-management', 'group', '', '系统', '', '', 7),
  row('platform', 'ops-group', 'submenu', 'system-management', '运维日志', '', '', 3, FileClock),
  row('platform', 'operation-logs', 'item', 'ops-group', '操作日志', '/logs/operations', 'operation-logs', 1),
  row('platform', 'slow-sql', 'item', 'ops-group', '慢 SQL', '/logs/slow-sql', 'slow-sql', 2),
  row('platform', 'slow-requests', 'item', 'ops-group', '慢接口', '/logs/slow-requests', 'slow-requests', 3),
  row('platform', 'platform-risk', 'item', 'ops-group', '平台风控', '/logs/platform-risk', 'platform-risk', 4),
  row('platform', 'platform-push', 'item', 'ops-group', '通信日志', '/logs/platform-push', 'platform-push', 5),
  row('platform', 'task-steps', 'item', 'ops-group', '任务步骤', '/logs/task-steps', 'task-steps', 6),
  row('platform', 'inventory-sync', 'item', 'ops-group', '同步明细', '/logs/inventory-sync', 'inventory-sync', 7),
  row('platform', 'store-sessions', 'item', 'ops-group', '店铺会话', '/logs/store-sessions', 'store-sessions', 8),
  row('tenant', 'workbench', 'item', '', '工作台', '/workbench', 'workbench', 0, LayoutDashboard),
  row('tenant', 'accounts', 'item', '', '账号管理', '/accounts', 'accounts', 1, Package),
  row('tenant', 'tasks', 'item', '', '任务中心', '/tasks', 'tasks', 2, ListChecks),
  row('tenant', 'auto-pricing', 'item', '', '智能改价', '/auto-pricing', 'auto-pricing', 3, WandSparkles),
  row('tenant', 'channel-accounts', 'item', '', '店铺管理', '/stores', 'channel-accounts', 4, Store),
  row('tenant', 'selection', 'tabs', '', '选号管理', '', '', 5, Tags),
  row('tenant', 'selection-entries', 'item', 'selection', '访问入口', '/selection/entries', 'selection-entries', 1),
  row('tenant', 'selection-stats', 'item', 'selection', '访问统计', '/selection/stats', 'selection-stats', 2),
  row('tenant', 'statistics-report', 'item', '', '数据统计', '/statistics/report', 'statistics-report', 7, BarChart3),
]

export const viewPolicies: Readonly<Record<string, ViewPolicy>> = {
  workbench: { tenantPermission: 'dashboard.view' },
  accounts: { tenantPermission: 'account.view' },
  tasks: { tenantPermission: 'account.view' },
  'auto-pricing': { tenantPermission: 'auto-pricing.view' },
  'channel-accounts': { tenantPermission: 'platforms.view' },
  'selection-entries': { tenantPermission: 'selection.view' },
  'selection-stats': { tenantPermission: 'selection.view' },
  'statistics-report': { tenantPermission: 'statistics.view' },
  'account-options': { tenantPermission: 'dictionary-items.view' },
  organization: { tenantPermission: 'departments.view' },
  'company-profile': { tenantPermission: 'company.view' },
  users: { tenantPermission: 'users.manage', platformPermission: 'platform.users.view' },
  roles: { tenantPermission: 'roles.manage', platformPermission: 'platform.roles.view' },
  reports: { tenantPermission: 'dashboard.view', platformPermission: 'platform.settings.view' },
  tenants: { platformPermission: 'platform.tenants.view' },
  'platform-accounts': { platformPermission: 'platform.accounts.view' },
  'tenant-tasks': { platformPermission: 'platform.tasks.view' },
  games: { platformPermission: 'platform.attributes.view' },
  'game-servers': { platformPermission: 'platform.catalog.view' },
  platforms: { platformPermission: 'platform.channels.view' },
  'platform-settings': { platformPermission: 'platform.settings.view' },
  'api-keys': { platformPermission: 'platform.api-keys.view' },
  'operation-logs': { platformPermission: 'platform.operation-logs.view' },
  'slow-sql': { platformPermission: 'platform.slow-sql.view' },
  'slow-requests': { platformPermission: 'platform.slow-requests.view' },
  'platform-risk': { platformPermission: 'platform.operation-logs.view' },
  'platform-push': { platformPermission: 'platform.operation-logs.view' },
  'task-steps': { platformPermission: 'platform.operation-logs.view' },
  'inventory-sync': { platformPermission: 'platform.operation-logs.view' },
  'store-sessions': { platformPermission: 'platform.operation-logs.view' },
}

const BOTH: WorkspaceKind[] = ['platform', 'tenant']

export const settingsHubs: readonly SettingsHub[] = [
  {
    id: 'organization',
    label: '组织管理',
    icon: icon(Users),
    tabs: [
      { path: '/settings/company', label: '公司信息', page: 'company-profile', workspaces: ['tenant'], policy: 'company-profile' },
      { path: '/organization', label: '部门与员工', page: 'organization', workspaces: ['tenant'], policy: 'organization' },
      { path: '/users', label: '用户管理', page: 'users', workspaces: ['platform'], policy: 'users' },
      { path: '/settings/roles', label: '角色管理', page: 'roles', workspaces: BOTH, policy: 'roles' },
      { path: '/settings/business', label: '业务配置', page: 'business-settings', workspaces: ['tenant'], policy: 'company-profile' },
    ],
  },
  {
    id: 'system',
    label: '系统设置',
    icon: icon(Cog),
    tabs: [
      { path: '/settings/dictionaries', label: '业务字典', page: 'account-options', workspaces: ['tenant'], policy: 'account-options' },
      { path: '/settings/platform-profile', label: '平台设置', page: 'platform-profile', workspaces: ['platform'], policy: 'platform-settings' },
      { path: '/settings/platform', label: '全局设置', page: 'platform-settings', workspaces: ['platform'], policy: 'platform-settings' },
      { path: '/settings/api-keys', label: 'API 密钥', page: 'api-keys', workspaces: ['platform'], policy: 'api-keys' },
      { path: '/settings/selection', label: '选号页', page: 'selection-settings', workspaces: ['tenant'], policy: 'company-profile' },
      { path: '/settings/reports', label: '报表推送', page: 'reports', workspaces: BOTH, policy: 'reports' },
    ],
  },
  {
    id: 'personal',
    label: '个人中心',
    icon: icon(UserRound),
    tabs: [
      { path: '/settings/profile', label: '我的资料', page: 'user-profile', workspaces: BOTH, policy: '' },
      { path: '/settings/security', label: '安全', page: 'security-settings', workspaces: BOTH, policy: '' },
      { path: '/settings/devices', label: '登录记录', page: 'login-devices', workspaces: BOTH, policy: '' },
    ],
  },
]

/** Default icon of a row without one. */
export const defaultMenuIcon: Component = icon(ScrollText)

/* ---------- view access ---------- */

function permissionFor(policy: ViewPolicy | undefined, kind: WorkspaceKind): string {
  if (!policy) return ''
  return (kind === 'platform' ? policy.platformPermission : policy.tenantPermission) ?? ''
}

/** May the identity open the view with this key? */
export function isViewAllowed(identity: IdentityRecord, key: string): boolean {
  const policy = viewPolicies[key]
  if (!policy || !key) return false
  if (isPlatformWorkspace(identity)) {
    if (identity.isSuperAdmin === true) return true
    if (policy.superOnly) return false
    return !!policy.platformPermission && hasPermission(identity, policy.platformPermission)
  }
  if (policy.superOnly) return false
  return !!policy.tenantPermission && hasPermission(identity, policy.tenantPermission)
}

/** The rows of the identity's menu that are shown, in table order. */
export function computeVisibleRows(identity: IdentityRecord): MenuEntry[] {
  const kind = workspaceKind(identity)
  const rows = menuEntries.filter((r) => r.scope === kind)
  const marked = new Set<string>()
  for (const r of rows) if (r.type === 'item' && isViewAllowed(identity, r.component)) marked.add(r.id)
  for (let i = rows.length - 1; i >= 0; i -= 1) {
    const r = rows[i]
    if (marked.has(r.id) && r.parentId) marked.add(r.parentId)
  }
  const kept: MenuEntry[] = []
  for (let i = 0; i < rows.length; i += 1) {
    const r = rows[i]
    if (r.type === 'separator' && !r.parentId) {
      const prev = kept.filter((k) => !k.parentId).at(-1)
      const later = rows.slice(i + 1).some((n) => !n.parentId && n.type !== 'separator' && marked.has(n.id))
      if (prev && prev.type !== 'separator' && later) kept.push(r)
      continue
    }
    if (marked.has(r.id)) kept.push(r)
  }
  return kept
}

/* ---------- tree ---------- */

function byOrder(a: { sort: number; id: string }, b: { sort: number; id: string }) {
  return a.sort - b.sort || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0)
}

export function buildMenuTree(rows: readonly MenuEntry[]): MenuNode[] {
  const nodes = new Map<string, MenuNode>()
  const kinds = new Map<string, MenuType>()
  for (const r of rows) {
    kinds.set(r.id, r.type)
    let node: MenuNode
    if (r.type === 'item') node = { id: r.id, type: 'item', label: r.label, icon: r.icon, sort: r.sort, path: r.path, component: r.component }
    else if (r.type === 'tabs') node = { id: r.id, type: 'item', label: r.label, icon: r.icon, sort: r.sort, path: '', component: '', tabs: [] }
    else if (r.type === 'separator') node = { id: r.id, type: 'separator', sort: r.sort }
    else node = { id: r.id, type: r.type, label: r.label, icon: r.icon, sort: r.sort, children: [] }
    nodes.set(r.id, node)
  }
  const root: MenuNode[] = []
  for (const r of [...rows].sort(byOrder)) {
    const node = nodes.get(r.id)!
    if (!r.parentId) {
      root.push(node)
      continue
    }
    const parent = nodes.get(r.parentId)
    const parentKind = kinds.get(r.parentId)
    if (!parent) continue
    const isItemLike = r.type === 'item' || r.type === 'tabs'
    if (parentKind === 'tabs' && r.type === 'item') parent.tabs!.push(node)
    else if (parentKind === 'submenu' && r.type === 'item') parent.children!.push(node)
    else if (parentKind === 'group' && (isItemLike || r.type === 'submenu')) parent.children!.push(node)
  }
  for (const node of nodes.values()) {
    if (node.tabs) node.path = node.tabs[0]?.path ?? ''
  }
  return root
}

export function filterMenuTree(tree: readonly MenuNode[], allowed: (path: string) => boolean): MenuNode[] {
  const out: MenuNode[] = []
  let held: MenuNode | null = null
  const emit = (node: MenuNode) => {
    if (held && out.length > 0) out.push(held)
    held = null
    out.push(node)
  }
  for (const node of tree) {
    if (node.type === 'separator') {
      held = node
      continue
    }
    if (node.type === 'item' && node.tabs) {
      const tabs = node.tabs.filter((t) => !!t.path && allowed(t.path))
      if (tabs.length > 0) emit({ ...node, tabs, path: tabs[0].path })
      continue
    }
    if (node.type === 'item') {
      if (node.path && allowed(node.path)) emit(node)
      continue
    }
    if (node.type === 'submenu') {
      const children = (node.children ?? []).filter((c) => c.type === 'item' && !!c.path && allowed(c.path))
      if (children.length > 0) emit({ ...node, children })
      continue
    }
    const children = filterMenuTree(node.children ?? [], allowed)
    if (children.length > 0) emit({ ...node, children })
  }
  return out
}

export function findTabsOwner(tree: readonly MenuNode[], path: string): MenuNode | undefined {
  for (const node of tree) {
    if (node.type === 'item' && node.tabs?.some((t) => t.path === path)) return node
    if (node.type === 'group') {
      const found = findTabsOwner(node.children ?? [], path)
      if (found) return found
    }
  }
  return undefined
}

export function hubMenuItems(kind: WorkspaceKind, allowed: (path: string) => boolean): MenuNode[] {
  const out: MenuNode[] = []
  settingsHubs.forEach((hub, index) => {
    const first = hub.tabs.find((t) => t.workspaces.includes(kind) && allowed(t.path))
    if (first) out.push({ type: 'item', id: `hub:${hub.id}`, label: hub.label, icon: hub.icon, sort: index, path: first.path, component: '' })
  })
  return out
}

export function hubMenuGroups(kind: WorkspaceKind, allowed: (path: string) => boolean): MenuNode[] {
  return settingsHubs.map((hub, index) => ({
    type: 'group' as const,
    id: `hub:${hub.id}`,
    label: hub.label,
    icon: hub.icon,
    sort: index,
    children: hub.tabs
      .filter((t) => t.workspaces.includes(kind) && allowed(t.path))
      .map((t, tabIndex) => ({
        type: 'item' as const,
        id: `hub:${hub.id}:${t.path}`,
        label: t.label,
        icon: hub.icon,
        sort: tabIndex,
        path: t.path,
      })),
  }))
}

/** The hub tab for a path, if any. */
export function findSettingsTab(path: string): { hub: SettingsHub; tab: SettingsTab } | undefined {
  for (const hub of settingsHubs) {
    const tab = hub.tabs.find((t) => t.path === path)
    if (tab) return { hub, tab }
  }
  return undefined
}

/* ---------- reactive menu state ---------- */

const visibleRows = shallowRef<MenuEntry[]>([])
export const menusReady = ref(false)
export const menuVersion = ref(0)
export const menuResetCount = ref(0)
const installedIdentity = shallowRef<IdentityRecord | null>(null)

export const visibleMenuRows = computed(() => visibleRows.value)
export const visibleMenuRoutes = computed(() => visibleRows.value.filter((r) => r.type === 'item' && !!r.path))
export const identityMenuTree = computed(() => buildMenuTree(visibleRows.value))
export const pageTitles = computed<Record<string, string>>(() => {
  const titles: Record<string, string> = {}
  for (const r of visibleMenuRoutes.value) titles[r.path] = r.label
  return titles
})

let removeInstalled: Array<() => void> = []

function policyMeta(policy: ViewPolicy | undefined) {
  const meta: Record<string, unknown> = {}
  if (policy?.superOnly) meta.superOnly = true
  if (policy?.tenantPermission) meta.tenantPermission = policy.tenantPermission
  if (policy?.platformPermission) meta.platformPermission = policy.platformPermission
  return meta
}

/** Computes the identity's visible menu and registers one route per visible item. */
export function installMenuRoutes(router: Router | null, identity: IdentityRecord) {
  for (const remove of removeInstalled) remove()
  removeInstalled = []
  const rows = computeVisibleRows(identity)
  if (router) {
    for (const r of rows) {
      if (r.type !== 'item' || !r.path) continue
      const policy = viewPolicies[r.component]
      const record: RouteRecordRaw = {
        path: policy?.fullscreen ? r.path : r.path.replace(/^\//, ''),
        name: `menu:${r.id}`,
        component: viewComponent(r.component) as RouteRecordRaw['component'],
        meta: { ...policyMeta(policy), workspaces: [r.scope], title: r.label, viewKey: r.component },
      } as RouteRecordRaw
      if (router.hasRoute(record.name!)) router.removeRoute(record.name!)
      const remove = policy?.fullscreen || !router.hasRoute('shop') ? router.addRoute(record) : router.addRoute('shop', record)
      removeInstalled.push(remove)
    }
  }
  visibleRows.value = rows
  installedIdentity.value = identity
  menusReady.value = true
  menuVersion.value += 1
}

export function resetMenuRoutes() {
  for (const remove of removeInstalled) remove()
  removeInstalled = []
  visibleRows.value = []
  installedIdentity.value = null
  menusReady.value = false
  menuResetCount.value += 1
  menuVersion.value += 1
}

/* ---------- access, landing and redirects ---------- */

function pathOnly(target: string): string {
  const cut = target.search(/[?#]/)
  return cut < 0 ? target : target.slice(0, cut)
}

export function canOpenAccountEntry(identity: IdentityRecord): boolean {
  return !isPlatformWorkspace(identity) && hasPermission(identity, 'account.create')
}

export function canAccessPath(identity: IdentityRecord, path: string): boolean {
  const p = pathOnly(path)
  if (p === '/account-entry') return canOpenAccountEntry(identity)
  const kind = workspaceKind(identity)
  const settingsTabs = settingsHubs.flatMap((h) => h.tabs).filter((t) => t.path === p)
  if (settingsTabs.length > 0) return settingsTabs.some((t) => t.workspaces.includes(kind))
  return menusReady.value && visibleMenuRoutes.value.some((r) => r.path === p)
}

export function defaultLandingPath(identity: IdentityRecord): string {
  if (!menusReady.value) return '/no-access'
  const kind = workspaceKind(identity)
  const preferred = kind === 'platform' ? '/tenants' : '/workbench'
  const routes = visibleMenuRoutes.value
  if (routes.some((r) => r.path === preferred)) return preferred
  if (routes.length > 0) return routes[0].path
  if (canOpenAccountEntry(identity)) return '/account-entry'
  for (const hub of settingsHubs) {
    if (hub.id === 'personal') continue
    for (const tab of hub.tabs) {
      if (!tab.workspaces.includes(kind)) continue
      const permission = permissionFor(viewPolicies[tab.policy], kind)
      if (permission && hasPermission(identity, permission)) return tab.path
    }
  }
  return '/no-access'
}

export function safeRedirect(identity: IdentityRecord, target: unknown): string {
  if (
    typeof target === 'string' &&
    target.startsWith('/') &&
    !target.startsWith('//') &&
    !target.includes('\\') &&
    canAccessPath(identity, pathOnly(target))
  ) {
    return target
  }
  return defaultLandingPath(identity)
}

const LEGACY_PATHS: Record<string, string> = {
  '/settings/users': '/users',
  '/platform-users': '/users',
  '/platform-roles': '/settings/roles',
  '/settings/tenants': '/tenants',
}

export function normalizeLegacyPath(path: string): string {
  let p = path.toLowerCase().replace(/\/+$/, '')
  if (p === '') p = '/'
  return LEGACY_PATHS[p] ?? p
}

/** Whether the route meta admits the identity's kind (absent list: no restriction). */
export function metaAdmitsKind(meta: Record<string, unknown> | undefined, identity: IdentityRecord): boolean {
  const list = meta?.workspaces
  if (!Array.isArray(list)) return true
  return list.includes(workspaceKind(identity))
}

export function metaPermission(meta: Record<string, unknown> | undefined, identity: IdentityRecord): string {
  const key = isPlatformWorkspace(identity) ? meta?.platformPermission : meta?.tenantPermission
  return typeof key === 'string' ? key : ''
}

export function metaSuperOnlyRefuses(meta: Record<string, unknown> | undefined, identity: IdentityRecord): boolean {
  return meta?.superOnly === true && !isPlatformSuperAdmin(identity)
}

export function settingsPermissionMeta(tab: SettingsTab) {
  return policyMeta(tab.policy ? viewPolicies[tab.policy] : undefined)
}
