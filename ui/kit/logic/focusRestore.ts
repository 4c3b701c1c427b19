import { watch, type Ref } from 'vue'

/** Remembers the focused element when a dialog opens; the returned function moves focus back after it closed. */
export function useFocusRestore(open: Ref<boolean> | (() => boolean)) {
  let previous: HTMLElement | null = null
  const read = typeof open === 'function' ? open : () => open.value
  watch(
    read,
    (now) => {
      if (now) previous = (document.activeElement as HTMLElement | null) ?? null
    },
    { immediate: true },
  )
  return () => {
    const el = previous
    if (read() || !el || !el.isConnected) return
    const visible = el.getClientRects().length > 0 || getComputedStyle(el).display !== 'none'
    if (!visible) return
    el.focus({ preventScroll: true })
  }
}
