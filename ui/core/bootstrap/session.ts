// The interface's one session bootstrap and router, wired to the identity and menus.
import { watch } from 'vue'
import type { Router } from 'vue-router'
import { getCurrentIdentityApi } from '../identity/authApi'
import { useIdentity } from '../identity/useIdentity'
import { installMenuRoutes, menusReady, resetMenuRoutes } from '../nav/menus'
import { createSessionBootstrap, type SessionBootstrap, type SessionBootstrapDeps } from './sessionBootstrap'

let appRouter: Router | null = null
let instance: SessionBootstrap | null = null

export function setAppRouter(router: Router | null) {
  appRouter = router
}

export function getAppRouter(): Router | null {
  return appRouter
}

export function defaultBootstrapDeps(): SessionBootstrapDeps {
  return {
    loadIdentity: () => getCurrentIdentityApi({ ignoreToast: true, suppressAuthExpired: true }),
    storeIdentity: (identity) => useIdentity().setIdentity(identity),
    resetMenus: () => resetMenuRoutes(),
    loadMenus: (identity) => installMenuRoutes(appRouter, identity),
    menusReady: () => menusReady.value,
  }
}

/**
 * The shared session bootstrap. The first call creates it (with the given
 * dependencies, or the standard ones); later calls return the same instance.
 */
export function useSessionBootstrap(deps?: SessionBootstrapDeps): SessionBootstrap {
  if (!instance) instance = createSessionBootstrap(deps ?? defaultBootstrapDeps())
  return instance
}

/** Drops the shared instance (tests). */
export function disposeSessionBootstrap() {
  instance = null
}

/** Resets the menus whenever the user, acting user, tenant or workspace changes. */
export function watchIdentityKey(): () => void {
  const { identity } = useIdentity()
  let last = ''
  return watch(
    () => JSON.stringify([identity.username, identity.actorId ?? '', identity.tenantId ?? '', identity.workspace ?? '']),
    (key) => {
      if (key !== last) {
        if (last !== '') resetMenuRoutes()
        last = key
      }
    },
    { immediate: true, flush: 'sync' },
  )
}
