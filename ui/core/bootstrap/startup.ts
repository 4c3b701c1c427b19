import type { App } from 'vue'
import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'
import { AUTH_EXPIRED_EVENT, showApiError } from '../api/client'
import { staticRoutes } from '../nav/routes'
import { configureKit, dialog, setPageActivityKey } from '@/kit'
import { registerConfirmService, type ConfirmService } from '../pages/confirm'
import { framePageTabs } from '../nav/pageFrame'
import { pageActivityKey } from '../pages/pageTabs'
import { createAuthExpiredHandler, installNavigationGuard } from './guard'
import { setAppRouter, useSessionBootstrap, watchIdentityKey } from './session'

/** Hands the core's services to the component kit and takes its confirmation dialog. */
function connectKit(router: Router) {
  configureKit({ showApiError, pageTabs: (route) => framePageTabs(router, route) })
  setPageActivityKey(pageActivityKey)
  registerConfirmService(dialog as unknown as ConfirmService)
}

export function createAppRouter(history: RouterHistory = createWebHistory('/')): Router {
  return createRouter({ history, routes: staticRoutes() })
}

/** Wires router, guard, bootstrap, identity watch and the "auth-expired" listener into the app. */
export function startInterface(app: App, history?: RouterHistory): Router {
  const router = createAppRouter(history)
  connectKit(router)
  // Confirmation dialogs opened from scripts render inside the app, with its plugins.
  dialog.setAppContext(app._context)
  setAppRouter(router)
  const bootstrap = useSessionBootstrap()
  installNavigationGuard(router, bootstrap)
  watchIdentityKey()
  const onAuthExpired = createAuthExpiredHandler(router, bootstrap)
  window.addEventListener(AUTH_EXPIRED_EVENT, () => void onAuthExpired())
  app.use(router)
  return router
}
