// Static routes, settings routes and the visit check used by the shell and search.
import { hasInjectionContext } from 'vue'
import type { RouteLocationRaw, RouteRecordRaw, Router } from 'vue-router'
import { useRouter } from 'vue-router'
import FallbackLayout from '../components/FallbackLayout.vue'
import { getAppRouter } from '../bootstrap/session'
import { hasPermission, isPlatformSuperAdmin, type IdentityRecord } from '../identity/identity'
import { useIdentity } from '../identity/useIdentity'
import { canAccessPath, metaAdmitsKind, metaPermission, settingsHubs, settingsPermissionMeta } from './menus'
import { hasAreaView, viewComponent } from './viewRegistry'

declare module 'vue-router' {
  interface RouteMeta {
    public?: boolean
    workspaces?: Array<'platform' | 'tenant'>
    tenantPermission?: string
    platformPermission?: string
    superOnly?: boolean
    settings?: boolean
    settingsHub?: string
    title?: string
    viewKey?: string
  }
}

export function settingsRoutes(): RouteRecordRaw[] {
  return settingsHubs.flatMap((hub) =>
    hub.tabs.map(
      (tab): RouteRecordRaw =>
        ({
          path: tab.path.replace(/^\//, ''),
          component: viewComponent(tab.page) as RouteRecordRaw['component'],
          meta: {
            settings: true,
            settingsHub: hub.id,
            title: tab.label,
            workspaces: [...tab.workspaces],
            viewKey: tab.page,
            ...settingsPermissionMeta(tab),
          },
        }) as RouteRecordRaw,
    ),
  )
}

function settingsSectionRedirect(section: unknown): string {
  if (section === undefined || section === null || section === '') return '/settings/profile'
  if (section === 'departments' || section === 'employees') return '/organization'
  if (section === 'dictionary-items') return '/platforms'
  if (section === 'game-servers') return '/game-servers'
  return '/games'
}

const layoutComponent = () => (hasAreaView('layout') ? viewComponent('layout') : FallbackLayout)

export function staticRoutes(): RouteRecordRaw[] {
  const page = (key: string) => viewComponent(key) as RouteRecordRaw['component']
  return [
    { path: '/select-workspace', component: page('select-workspace') },
    { path: '/change-initial-credentials', component: page('change-initial-credentials') },
    { path: '/no-access', component: page('no-access') },
    { path: '/m/upload/:token', name: 'phone-upload', component: page('phone-upload'), meta: { public: true } },
    { path: '/login', name: 'login', component: page('login') },
    { path: '/register', name: 'register', component: page('register'), meta: { public: true } },
    {
      path: '/',
      name: 'workbench-frame',
      component: layoutComponent() as RouteRecordRaw['component'],
      children: [
        { path: 'platform-users', redirect: '/users' },
        { path: 'platform-roles', redirect: '/settings/roles' },
        { path: '', name: 'workbench-home', redirect: '/workbench' },
        { path: 'profile', redirect: '/settings/profile' },
        { path: 'account-entry', component: page('account-entry'), meta: { viewKey: 'account-entry' } },
        ...settingsRoutes(),
        { path: 'settings/users', redirect: '/users' },
        { path: 'settings/tenants', redirect: '/tenants' },
        {
          path: 'settings',
          redirect: (to) => {
            const raw = to.query.section
            const section = Array.isArray(raw) ? raw[0] : raw
            return { path: settingsSectionRedirect(section), query: {}, hash: '' }
          },
        },
      ],
    },
    { path: '/:pathMatch(.*)*', name: 'unmatched', component: page('no-access') },
  ] as RouteRecordRaw[]
}

/** Whether an identity may open a location, by the same rules as the guard. */
export function canVisitLocation(router: Router, identity: IdentityRecord, location: RouteLocationRaw): boolean {
  let resolved
  try {
    resolved = router.resolve(location)
  } catch {
    return false
  }
  if (!canAccessPath(identity, resolved.path)) return false
  if (resolved.matched.length === 0 || resolved.name === 'unmatched') return false
  const meta = resolved.meta as Record<string, unknown>
  if (!metaAdmitsKind(meta, identity)) return false
  if (meta.superOnly === true && !isPlatformSuperAdmin(identity)) return false
  const permission = metaPermission(meta, identity)
  if (permission) return hasPermission(identity, permission)
  return true
}

export function useRouteAccess() {
  const router = (hasInjectionContext() ? useRouter() : null) ?? getAppRouter()
  if (!router) throw new Error('useRouteAccess needs the router')
  const { identity } = useIdentity()
  return {
    canVisit: (location: RouteLocationRaw) => canVisitLocation(router, identity, location),
  }
}
