// The confirmation dialog is drawn by the component kit (`dialog.confirm`); the
// entry module registers it here so the core's helpers can open confirmations.

export interface ConfirmOptions {
  title?: string
  description?: string
  content?: unknown
  tone?: 'danger' | 'info' | 'success' | 'warning'
  destructive?: boolean
  icon?: unknown
  acknowledgement?: string
  confirmText?: string | (() => string)
  cancelText?: string
  hideCancel?: boolean
  contentClass?: string
  onConfirm?: () => unknown | Promise<unknown>
  onCancel?: () => void
  onError?: (error: unknown) => void
  [extra: string]: unknown
}

export interface ConfirmHandle {
  close: () => void
}

export interface ConfirmService {
  confirm: (options: ConfirmOptions) => ConfirmHandle
}

let service: ConfirmService | null = null

export function registerConfirmService(next: ConfirmService | null) {
  service = next
}

/** Opens a confirmation through the registered dialog service. */
export function openConfirm(options: ConfirmOptions): ConfirmHandle {
  if (!service) {
    // Without the kit's dialog, fall back to the browser's own confirmation.
    const text = [options.title, typeof options.description === 'string' ? options.description : ''].filter(Boolean).join('\n')
    const ok = typeof window !== 'undefined' && typeof window.confirm === 'function' ? window.confirm(text) : false
    if (ok) {
      Promise.resolve()
        .then(() => options.onConfirm?.())
        .catch((error) => options.onError?.(error))
    } else {
      options.onCancel?.()
    }
    return { close: () => {} }
  }
  return service.confirm(options)
}
