import type { App } from 'vue'
import { createRouter, createWebHistory, type Router, type RouterHistory } from 'vue-router'
import { AUTH_EXPIRED_EVENT, showApiError } from '../api/client'
import { staticRoutes } from '../nav/routes'
import { configureKit, loadDialog, setDialogAppContext, setPageActivityKey } from '@/kit'
import { registerConfirmService, type ConfirmHandle, type ConfirmOptions, type ConfirmService } from '../pages/confirm'
import { framePageTabs } from '../nav/pageFrame'
import { areaImageField } from '../nav/viewRegistry'
import { pageActivityKey, useDialogSubmission } from '../pages/pageTabs'
import { createAuthExpiredHandler, installNavigationGuard } from './guard'
import { setAppRouter, useSessionBootstrap, watchIdentityKey } from './session'

/**
 * The kit's confirmation dialog, loaded with the first confirmation so that the entry pages do
 * not carry its components. A handle closed before the dialog is there cancels it.
 */
export const lazyConfirmService: ConfirmService = {
  confirm(options: ConfirmOptions): ConfirmHandle {
    let handle: ConfirmHandle | null = null
    let cancelled = false
    loadDialog()
      .then((dialog) => {
        if (!cancelled) handle = (dialog as unknown as ConfirmService).confirm(options)
      })
      .catch((error) => {
        if (cancelled) return
        cancelled = true
        showApiError(error)
        options.onCancel?.()
      })
    return {
      close: () => {
        if (handle) return handle.close()
        if (cancelled) return
        cancelled = true
        options.onCancel?.()
      },
    }
  },
}

/** Hands the core's services to the component kit and takes its confirmation dialog. */
function connectKit(router: Router) {
  const imageField = areaImageField()
  configureKit({
    showApiError,
    pageTabs: (route) => framePageTabs(router, route),
    dialogSubmission: useDialogSubmission,
    ...(imageField ? { imageField } : {}),
  })
  setPageActivityKey(pageActivityKey)
  registerConfirmService(lazyConfirmService)
}

export function createAppRouter(history: RouterHistory = createWebHistory('/')): Router {
  return createRouter({ history, routes: staticRoutes() })
}

/** Wires router, guard, bootstrap, identity watch and the "auth-expired" listener into the app. */
export function startInterface(app: App, history?: RouterHistory): Router {
  const router = createAppRouter(history)
  connectKit(router)
  // Confirmation dialogs opened from scripts render inside the app, with its plugins.
  setDialogAppContext(app._context)
  setAppRouter(router)
  const bootstrap = useSessionBootstrap()
  installNavigationGuard(router, bootstrap)
  watchIdentityKey()
  const onAuthExpired = createAuthExpiredHandler(router, bootstrap)
  window.addEventListener(AUTH_EXPIRED_EVENT, () => void onAuthExpired())
  app.use(router)
  return router
}
