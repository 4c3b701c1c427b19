import { computed, ref, type Component } from 'vue'

export type ConfirmTone = 'danger' | 'info' | 'success' | 'warning'

export interface ConfirmOptions {
  title?: string
  description?: string
  /** Text (the description when none is given) or a component rendered in the body. */
  content?: string | Component | unknown
  tone?: ConfirmTone
  destructive?: boolean
  icon?: Component | unknown
  acknowledgement?: string
  confirmText?: string | (() => string)
  cancelText?: string
  hideCancel?: boolean
  contentClass?: string
  onConfirm?: () => unknown | Promise<unknown>
  onCancel?: () => void
  onError?: (error: unknown) => void
}

export type ConfirmPhase = 'open' | 'confirming' | 'closed'

export function confirmTone(options: ConfirmOptions): ConfirmTone {
  return options.tone ?? (options.destructive ? 'danger' : 'info')
}

export function confirmLabel(options: ConfirmOptions): string {
  const t = options.confirmText
  return (typeof t === 'function' ? t() : t) || '确认'
}

/**
 * States of the confirmation dialog: open → confirming → closed on success, back to open on failure;
 * open → closed on cancel. Escape and cancel are ignored while confirming.
 */
export function useConfirmState(options: ConfirmOptions, defaultOnError: (error: unknown) => void, onClosed: () => void) {
  const phase = ref<ConfirmPhase>('open')
  const acknowledged = ref(false)
  const confirming = computed(() => phase.value === 'confirming')
  const canConfirm = computed(() => phase.value === 'open' && (!options.acknowledgement || acknowledged.value))

  async function confirm() {
    if (!canConfirm.value) return
    phase.value = 'confirming'
    try {
      await options.onConfirm?.()
      phase.value = 'closed'
      onClosed()
    } catch (error) {
      phase.value = 'open'
      ;(options.onError ?? defaultOnError)(error)
    }
  }

  function cancel() {
    if (phase.value !== 'open') return
    phase.value = 'closed'
    options.onCancel?.()
    onClosed()
  }

  return { phase, acknowledged, confirming, canConfirm, confirm, cancel }
}
