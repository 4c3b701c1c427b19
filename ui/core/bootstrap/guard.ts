// The navigation guard and the reaction to an expired session.
import type { RouteLocationNormalized, RouteLocationRaw, Router } from 'vue-router'
import { ApiError, showApiError } from '../api/client'
import { listWorkspacesApi } from '../identity/authApi'
import { isPlatformSuperAdmin, type IdentityRecord } from '../identity/identity'
import { resetIdentity } from '../identity/useIdentity'
import {
  canAccessPath,
  defaultLandingPath,
  metaAdmitsKind,
  metaPermission,
  normalizeLegacyPath,
  pageTitles,
  resetMenuRoutes,
} from '../nav/menus'
import { hasPermission } from '../identity/identity'
import { initialCredentialsRedirect, type SessionBootstrap } from './sessionBootstrap'

const SILENT = { ignoreToast: true, suppressAuthExpired: true } as const

async function holdsPlatformWorkspace(): Promise<boolean> {
  const { items } = await listWorkspacesApi(SILENT)
  return items.some((item) => item?.workspace === 'platform')
}

function isAuthFailure(error: unknown): error is ApiError {
  return error instanceof ApiError && (error.status === 401 || error.status === 403)
}

export function installNavigationGuard(router: Router, bootstrap: SessionBootstrap): () => void {
  let latest = 0

  return router.beforeEach(async (to: RouteLocationNormalized): Promise<boolean | RouteLocationRaw> => {
    const run = ++latest
    const current = () => run === latest

    if (to.meta.public) return true
    if (to.name === 'login') {
      bootstrap.reset()
      return true
    }

    if (to.path === '/select-workspace') {
      let identity: IdentityRecord | null = null
      try {
        identity = await bootstrap.initialize({ loadMenus: false })
      } catch {
        // the workspace list below decides
      }
      if (!current()) return false
      if (identity?.mustChangeCredentials === true) return { path: '/change-initial-credentials' }
      try {
        await listWorkspacesApi(SILENT)
        return current() ? true : false
      } catch {
        if (!current()) return false
        return { path: '/login', query: { expired: '1' } }
      }
    }

    try {
      let identity = await bootstrap.initialize({ loadMenus: false })
      if (!current()) return false
      const mustChange = identity.mustChangeCredentials === true
      const credentialsTarget = initialCredentialsRedirect(mustChange, to.path)
      if (credentialsTarget) {
        if (mustChange) return { path: credentialsTarget, query: { redirect: to.fullPath }, replace: true }
        identity = await bootstrap.initialize()
        if (!current()) return false
        return { path: defaultLandingPath(identity), replace: true }
      }
      if (to.path === '/change-initial-credentials') return true

      identity = await bootstrap.initialize()
      if (!current()) return false

      const landing = defaultLandingPath(identity)
      if (to.redirectedFrom?.path === '/' && to.path !== landing) {
        return { path: landing, query: to.query, hash: to.hash, replace: true }
      }

      const again = router.resolve(to.fullPath)
      const lastMatched = (r: { matched: { path: string }[] }) => r.matched[r.matched.length - 1]?.path
      if (again.name !== to.name || lastMatched(again) !== lastMatched(to)) {
        return { path: to.path, query: to.query, hash: to.hash, replace: true }
      }

      const normalized = normalizeLegacyPath(to.path)
      if (normalized !== to.path && pageTitles.value[normalized]) {
        return { path: normalized, query: to.query, hash: to.hash, replace: true }
      }

      if (to.path === '/no-access') return true

      const meta = to.meta as Record<string, unknown>
      if (!canAccessPath(identity, to.path) || !metaAdmitsKind(meta, identity)) {
        return { path: landing }
      }
      if (meta.superOnly === true && !isPlatformSuperAdmin(identity)) return { path: '/no-access' }
      const permission = metaPermission(meta, identity)
      if (permission && !hasPermission(identity, permission)) return { path: '/no-access' }

      if (to.path === '/games' && to.query.section !== undefined) {
        const { section, ...rest } = to.query
        return { path: section === 'game-servers' ? '/game-servers' : '/games', query: rest, hash: to.hash, replace: true }
      }
      return true
    } catch (error) {
      if (!current()) return false
      if (!isAuthFailure(error) && bootstrap.phase === 'error') return true
      if (isAuthFailure(error)) {
        try {
          if (await holdsPlatformWorkspace()) {
            if (!current()) return false
            return { path: '/select-workspace', query: { redirect: to.fullPath }, replace: true }
          }
        } catch {
          // fall through to sign-in
        }
        if (!current()) return false
      }
      resetIdentity()
      bootstrap.reset()
      if (!(error instanceof ApiError && error.status === 401)) showApiError(error)
      return { path: '/login', query: { redirect: to.fullPath } }
    }
  })
}

/** Runs `work` single-flight: calls during a run join it. */
export function runOnce<T>(work: () => Promise<T>): () => Promise<T> {
  let running: Promise<T> | null = null
  return () => {
    if (!running) {
      running = work().finally(() => {
        running = null
      })
    }
    return running
  }
}

export function createAuthExpiredHandler(router: Router, bootstrap: SessionBootstrap): () => Promise<void> {
  return runOnce(async () => {
    const route = router.currentRoute.value
    if (route.name === 'login' || route.path === '/select-workspace') return
    const redirect = route.fullPath
    try {
      if (await holdsPlatformWorkspace()) {
        bootstrap.reset()
        await router.replace({ path: '/select-workspace', query: { redirect } })
        return
      }
    } catch {
      // treated as no platform workspace
    }
    resetIdentity()
    resetMenuRoutes()
    await router.replace({ path: '/login', query: { redirect, expired: '1' } })
  })
}
