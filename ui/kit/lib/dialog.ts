import { createApp, h, ref } from 'vue'
import ConfirmDialog from '../components/ConfirmDialog.vue'
import type { ConfirmOptions } from '../logic/confirm'

export const CONFIRM_REMOVE_DELAY = 200

/** Programmatic confirmation: mounts a ConfirmDialog at the end of the page and returns {close}. */
function confirm(options: ConfirmOptions): { close: () => void } {
  const el = document.createElement('div')
  el.dataset.slot = 'confirm-host'
  document.body.appendChild(el)
  const dialog = ref<InstanceType<typeof ConfirmDialog>>()
  let removed = false
  const app = createApp({
    render: () => h(ConfirmDialog, { ref: dialog, options, onClosed: scheduleRemoval }),
  })
  function scheduleRemoval() {
    setTimeout(() => {
      if (removed) return
      removed = true
      app.unmount()
      el.remove()
    }, CONFIRM_REMOVE_DELAY)
  }
  app.mount(el)
  return { close: () => dialog.value?.cancel() }
}

export const dialog = { confirm }
