import { computed, ref, shallowRef, type Component, type Ref, type WritableComputedRef } from 'vue'

/**
 * The few services the kit takes from the interface core (error toast).
 * The core registers its own implementation at start-up through `configureKit`;
 * until then a plain toast stands in, so the kit also works on its own (gallery, tests).
 */
export interface KitPageTabs {
  tabs: { path: string; label: string }[]
  title?: string
}

export interface KitServices {
  showApiError: (error: unknown) => void
  /** Page tabs and title for a route (menu model and settings hubs); none by default. */
  pageTabs: (route: { path: string; meta?: Record<string, unknown> }) => KitPageTabs | null
  /** Picture control of "image" form fields (props accountId, label, value, disabled, readonly; event change). */
  imageField: Component | null
  /**
   * Runs a dialog's save so that the page knows it is busy: the core's `useDialogSubmission`
   * (called during setup). The stand-in only refuses a second save while one runs.
   */
  dialogSubmission: (visible: Ref<boolean>) => KitDialogSubmission
}

export interface KitDialogSubmission {
  open: WritableComputedRef<boolean>
  submit: <T>(work: () => T | Promise<T>) => Promise<T | undefined>
  submitting: Ref<boolean>
}

function fallbackDialogSubmission(visible: Ref<boolean>): KitDialogSubmission {
  const submitting = ref(false)
  const open = computed({
    get: () => visible.value,
    set: (value: boolean) => {
      if (!submitting.value) visible.value = value
    },
  })
  const submit = async <T>(work: () => T | Promise<T>): Promise<T | undefined> => {
    if (submitting.value) return undefined
    submitting.value = true
    try {
      return await work()
    } finally {
      submitting.value = false
    }
  }
  return { open, submit, submitting }
}

const CJK = /[\u3400-\u9fff\uf900-\ufaff]/

function fallbackShowApiError(error: unknown): void {
  const message = error && typeof error === 'object' && 'message' in error ? String((error as { message: unknown }).message) : ''
  const text = CJK.test(message) ? message : '请求失败，请稍后重试'
  // The toast library loads with the first toast: the first page paints without it.
  void import('vue-sonner').then(({ toast }) => toast.error(text))
}

const services: KitServices = {
  showApiError: fallbackShowApiError,
  pageTabs: () => null,
  imageField: null,
  dialogSubmission: fallbackDialogSubmission,
}
export const kitImageField = shallowRef<Component | null>(null)

export function configureKit(overrides: Partial<KitServices>): void {
  Object.assign(services, overrides)
  if (overrides.imageField !== undefined) kitImageField.value = overrides.imageField
}

export function kitShowApiError(error: unknown): void {
  services.showApiError(error)
}

export function kitPageTabs(route: { path: string; meta?: Record<string, unknown> }): KitPageTabs | null {
  return services.pageTabs(route)
}

export function kitDialogSubmission(visible: Ref<boolean>): KitDialogSubmission {
  return services.dialogSubmission(visible)
}
