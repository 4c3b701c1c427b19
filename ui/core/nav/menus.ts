// Navigation as data: the menu table, view policies and settings hubs, the
// visible menu of an identity, its routes, and the access/landing/redirect rules.
import { computed, markRaw, ref, shallowRef, type Component } from 'vue'
import type { RouteRecordRaw, Router } from 'vue-router'
import { Cog, FileClock, Gamepad2, ScrollText, Tags, UserRound, Users } from 'lucide-vue-next'
import {
  hasPermission,
  isPlatformSuperAdmin,
  isPlatformWorkspace,
  workspaceKind,
  type IdentityRecord,
  type WorkspaceKind,
} from '../identity/identity'
import type { SettingsHubId, ViewDeclaration, ViewPolicy } from './declare'
import { viewComponent, viewDeclarations } from './viewRegistry'

export type { ViewPolicy } from './declare'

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
  id: SettingsHubId
  label: string
  icon: Component
  tabs: SettingsTab[]
}

const icon = (c: Component) => markRaw(c)

/** The menu's skeleton: groups, tab sets and submenus. Areas hang their pages into it. */
export interface MenuSkeletonRow {
  scope: WorkspaceKind
  key: string
  type: Exclude<MenuType, 'item'>
  parent?: string
  label: string
  sort: number
  icon?: Component
}

export const menuSkeleton: readonly MenuSkeletonRow[] = [
  { scope: 'platform', key: 'tenant-group', type: 'group', label: '租户运营', sort: 1 },
  { scope: 'platform', key: 'business-management', type: 'group', label: '平台资料', sort: 2 },
  { scope: 'platform', key: 'game-catalog', type: 'tabs', parent: 'business-management', label: '游戏管理', sort: 1, icon: icon(Gamepad2) },
  { scope: 'platform', key: 'system-management', type: 'group', label: '系统', sort: 7 },
  { scope: 'platform', key: 'ops-group', type: 'submenu', parent: 'system-management', label: '运维日志', sort: 3, icon: icon(FileClock) },
  { scope: 'tenant', key: 'selection', type: 'tabs', label: '选号管理', sort: 5, icon: icon(Tags) },
]

/** The settings hubs in menu order; their tabs come from the declarations. */
export const settingsHubSkeleton: readonly Omit<SettingsHub, 'tabs'>[] = [
  { id: 'organization', label: '组织管理', icon: icon(Users) },
  { id: 'system', label: '系统设置', icon: icon(Cog) },
  { id: 'personal', label: '个人中心', icon: icon(UserRound) },
]

const KINDS: WorkspaceKind[] = ['platform', 'tenant']
const kindsOf = (view: ViewDeclaration): WorkspaceKind[] => (view.scope === 'both' ? [...KINDS] : view.scope ? [view.scope] : [])

export interface Navigation {
  menuEntries: MenuEntry[]
  viewPolicies: Record<string, ViewPolicy>
  settingsHubs: SettingsHub[]
}

/**
 * Builds the menu table (in menu order: platform, then tenant, each depth first by sort), the view
 * policies and the settings hubs from the skeleton and the pages' declarations.
 */
export function buildNavigation(
  views: readonly ViewDeclaration[],
  skeleton: readonly MenuSkeletonRow[] = menuSkeleton,
  hubs: readonly Omit<SettingsHub, 'tabs'>[] = settingsHubSkeleton,
): Navigation {
  const rows: Array<MenuEntry & { key: string; parentKey: string }> = []
  const skeletonKeys = new Set(skeleton.map((r) => `${r.scope}.${r.key}`))
  for (const r of skeleton) {
    rows.push({
      id: `${r.scope}.${r.key}`,
      key: r.key,
      parentKey: r.parent ?? '',
      scope: r.scope,
      parentId: r.parent ? `${r.scope}.${r.parent}` : '',
      type: r.type,
      label: r.label,
      path: '',
      component: '',
      sort: r.sort,
      ...(r.icon ? { icon: r.icon } : {}),
    })
  }
  for (const v of views) {
    if (!v.menu) continue
    for (const scope of kindsOf(v)) {
      const parent = v.menu.parent ?? ''
      if (parent && !skeletonKeys.has(`${scope}.${parent}`)) throw new Error(`菜单位置不存在：${scope}.${parent}（${v.key}）`)
      rows.push({
        id: `${scope}.${v.key}`,
        key: v.key,
        parentKey: parent,
        scope,
        parentId: parent ? `${scope}.${parent}` : '',
        type: 'item',
        label: v.title,
        path: v.path ?? '',
        component: v.key,
        sort: v.menu.sort,
        ...(v.menu.icon ? { icon: v.menu.icon } : {}),
      })
    }
  }
  const menuEntries: MenuEntry[] = []
  const visit = (scope: WorkspaceKind, parentKey: string) => {
    for (const r of rows.filter((x) => x.scope === scope && x.parentKey === parentKey).sort(byOrder)) {
      const { key, parentKey: _parent, ...entry } = r
      menuEntries.push(entry)
      if (r.type !== 'item') visit(scope, key)
    }
  }
  for (const scope of KINDS) visit(scope, '')

  const viewPolicies: Record<string, ViewPolicy> = {}
  for (const v of views) if (v.policy) viewPolicies[v.key] = { ...v.policy }

  const settingsHubs: SettingsHub[] = hubs.map((hub) => ({
    ...hub,
    tabs: views
      .filter((v) => v.settings?.hub === hub.id)
      .sort((a, b) => a.settings!.sort - b.settings!.sort)
      .map((v) => ({ path: v.path ?? '', label: v.title, page: v.key, workspaces: kindsOf(v), policy: v.policy ? v.key : '' })),
  }))
  return { menuEntries, viewPolicies, settingsHubs }
}

// Built on first use: the areas' view modules import the core themselves, so at the time this
// module is evaluated their declarations may not be there yet.
let built: Navigation | null = null
const navigation = () => (built ??= buildNavigation(viewDeclarations))

/** A read-only stand-in for a value made on first use. */
function onFirstUse<T extends object>(empty: T, make: () => T): T {
  return new Proxy(empty, {
    get: (_t, key) => Reflect.get(make(), key),
    has: (_t, key) => Reflect.has(make(), key),
    ownKeys: () => Reflect.ownKeys(make()),
    getOwnPropertyDescriptor: (_t, key) => {
      const d = Reflect.getOwnPropertyDescriptor(make(), key)
      return d && key !== 'length' ? { ...d, configurable: true } : d
    },
  })
}

export const menuEntries: readonly MenuEntry[] = onFirstUse([], () => navigation().menuEntries)
export const viewPolicies: Readonly<Record<string, ViewPolicy>> = onFirstUse({}, () => navigation().viewPolicies)
export const settingsHubs: readonly SettingsHub[] = onFirstUse([], () => navigation().settingsHubs)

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
    if (r.type === 'item')
      node = { id: r.id, type: 'item', label: r.label, icon: r.icon, sort: r.sort, path: r.path, component: r.component }
    else if (r.type === 'tabs')
      node = { id: r.id, type: 'item', label: r.label, icon: r.icon, sort: r.sort, path: '', component: '', tabs: [] }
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
    if (first)
      out.push({ type: 'item', id: `hub:${hub.id}`, label: hub.label, icon: hub.icon, sort: index, path: first.path, component: '' })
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
      const remove =
        policy?.fullscreen || !router.hasRoute('workbench-frame') ? router.addRoute(record) : router.addRoute('workbench-frame', record)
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
