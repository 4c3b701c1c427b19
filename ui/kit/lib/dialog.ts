import { createApp, h, ref, render, type AppContext } from 'vue'
import ConfirmDialog from '../components/ConfirmDialog.vue'
import type { ConfirmOptions } from '../logic/confirm'
import { dialogAppContext, setDialogAppContext } from './appContext'

export const CONFIRM_REMOVE_DELAY = 200

/** Lets confirmations share the interface's app context (plugins, global components, provides). */
function setAppContext(context: AppContext | null) {
  setDialogAppContext(context)
}

/** Programmatic confirmation: mounts a ConfirmDialog at the end of the page and returns {close}. */
function confirm(options: ConfirmOptions): { close: () => void } {
  const el = document.createElement('div')
  el.dataset.slot = 'confirm-host'
  document.body.appendChild(el)
  const dialog = ref<InstanceType<typeof ConfirmDialog>>()
  let removed = false
  let unmount: () => void
  const appContext = dialogAppContext()
  if (appContext) {
    const node = h(ConfirmDialog, { options, onClosed: scheduleRemoval })
    node.appContext = appContext
    render(node, el)
    dialog.value = node.component?.exposed as InstanceType<typeof ConfirmDialog> | undefined
    unmount = () => render(null, el)
  } else {
    const app = createApp({ render: () => h(ConfirmDialog, { ref: dialog, options, onClosed: scheduleRemoval }) })
    app.mount(el)
    unmount = () => app.unmount()
  }
  function scheduleRemoval() {
    setTimeout(() => {
      if (removed) return
      removed = true
      unmount()
      el.remove()
    }, CONFIRM_REMOVE_DELAY)
  }
  return { close: () => dialog.value?.cancel() }
}

export const dialog = { confirm, setAppContext }
