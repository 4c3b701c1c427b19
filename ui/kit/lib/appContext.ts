import type { AppContext } from 'vue'

// The app context that script-opened dialogs render in. Kept apart from the dialog itself so
// the entry module can set it without loading the dialog's components.
let appContext: AppContext | null = null

/** Lets confirmations share the interface's app context (plugins, global components, provides). */
export function setDialogAppContext(context: AppContext | null) {
  appContext = context
}

export function dialogAppContext(): AppContext | null {
  return appContext
}
