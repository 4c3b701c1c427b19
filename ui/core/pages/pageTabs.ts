// Page tabs (the model behind the layout's page cache), page activity and dialog helpers.
import {
  computed,
  getCurrentInstance,
  inject,
  onBeforeUnmount,
  provide,
  reactive,
  ref,
  unref,
  watch,
  type InjectionKey,
  type Ref,
  type WritableComputedRef,
} from 'vue'
import { useRoute, useRouter } from 'vue-router'
import { showApiError } from '../api/client'
import { menuVersion, normalizeLegacyPath, pageTitles } from '../nav/menus'
import { openConfirm, type ConfirmHandle, type ConfirmOptions } from './confirm'

export interface PageTab {
  path: string
  version: number
}

export interface PageTabModel {
  tabs: PageTab[]
  active: string
  pending: number
}

export interface PageTabsHome {
  path: string
  available: () => boolean
  refresh: () => void
}

// Plain string keys, shared with the component kit's readers.
export const pageTabsKey = 'pageTabs' as unknown as InjectionKey<PageTabModel & { home: PageTabsHome }>
export const pagePendingKey = 'pagePending' as unknown as InjectionKey<Ref<number>>
export const pageActivityKey = 'pageActivity' as unknown as InjectionKey<Ref<boolean>>

/** Names used by other areas. */
export const pageActivity = pageActivityKey
export const pagePending = pagePendingKey

/** Keeps a tab list in step with visits and menu changes (pure, for the layout and tests). */
export function visitTab(model: PageTabModel, path: string, homePath: string, visible: Record<string, string>) {
  model.active = path
  if (path === homePath || !visible[path]) return
  if (!model.tabs.some((t) => t.path === path)) model.tabs.push({ path, version: 0 })
}

export function refreshTabsForMenus(model: PageTabModel, visible: Record<string, string>) {
  model.tabs = model.tabs.filter((t) => !!visible[t.path]).map((t) => ({ path: t.path, version: t.version + 1 }))
}

export function providePageTabs(home: PageTabsHome) {
  const route = useRoute()
  const router = useRouter()
  const model = reactive<PageTabModel & { home: PageTabsHome }>({ tabs: [], active: '', pending: 0, home })
  const pending = computed({
    get: () => model.pending,
    set: (value: number) => {
      model.pending = value
    },
  })

  watch(
    () => route.fullPath,
    () => visitTab(model, normalizeLegacyPath(route.path), home.path, pageTitles.value),
    { immediate: true },
  )
  watch(menuVersion, () => refreshTabsForMenus(model, pageTitles.value))

  const removeGuard = router.beforeEach((to, from) => {
    if (model.pending > 0 && to.fullPath !== from.fullPath && to.path !== '/login') return false
    return true
  })
  if (getCurrentInstance()) onBeforeUnmount(removeGuard)

  provide(pageTabsKey, model)
  provide(pagePendingKey, pending as unknown as Ref<number>)
  return model
}

export function usePageTabs() {
  const model = inject(pageTabsKey, null)
  if (!model) throw new Error('页面标签需要布局上下文')
  return model
}

/** True while the page holding the caller is the shown one (true outside cached pages). */
export function usePageActive(): Ref<boolean> {
  const activity = inject(pageActivityKey, null)
  return computed(() => (activity ? unref(activity) : true))
}

export function useDialogSubmission(visible: Ref<boolean>) {
  const pending = inject(pagePendingKey, null)
  const active = usePageActive()
  const running = ref(false)

  const open: WritableComputedRef<boolean> = computed({
    get: () => visible.value && active.value,
    set: (value: boolean) => {
      if (running.value || !active.value) return
      visible.value = value
    },
  })

  const submit = async <T>(work: () => T | Promise<T>): Promise<T | undefined> => {
    if (running.value) return undefined
    running.value = true
    if (pending) pending.value += 1
    try {
      return await work()
    } finally {
      running.value = false
      if (pending) pending.value -= 1
    }
  }

  return { open, submit, submitting: running }
}

type Flag = boolean | (() => boolean) | Ref<boolean>
const flag = (value: Flag | undefined) => (typeof value === 'function' ? value() : !!unref(value))

export interface ConfirmDiscardOptions extends Partial<ConfirmOptions> {
  condition?: Flag
  saving?: Flag
  visible?: Ref<boolean>
  onOk?: () => unknown | Promise<unknown>
}

/** A close handler that asks before throwing away unsaved edits. */
export function confirmDiscard(options: ConfirmDiscardOptions): () => void {
  const { condition, saving, visible, onOk, ...confirmOptions } = options
  const finish = async () => {
    if (onOk) await onOk()
    if (visible) visible.value = false
  }
  return () => {
    if (flag(saving)) return
    if (flag(condition)) {
      openConfirm({
        title: '放弃未保存的修改？',
        confirmText: '放弃修改',
        cancelText: '继续编辑',
        destructive: true,
        ...confirmOptions,
        onConfirm: finish,
      })
      return
    }
    void finish()
  }
}

export interface DeleteConfirmOptions {
  title?: string
  content?: unknown
  acknowledgement?: string
  okText?: string
  onDelete: () => unknown | Promise<unknown>
}

export function useDeleteConfirm() {
  const always = ref(true)
  const { open, submit } = useDialogSubmission(always)
  let current: ConfirmHandle | null = null

  const forget = () => {
    current = null
  }

  const confirmDelete = (options: DeleteConfirmOptions): ConfirmHandle | null => {
    if (current || !open.value) return current
    let handle: ConfirmHandle | null = null
    handle = openConfirm({
      title: options.title ?? '确认删除',
      content: options.content,
      acknowledgement: options.acknowledgement,
      confirmText: options.okText ?? '确认删除',
      destructive: true,
      onConfirm: async () => {
        await submit(options.onDelete)
        if (current === handle) forget()
      },
      onError: (error) => showApiError(error),
      onCancel: () => {
        if (current === handle) forget()
      },
    })
    current = handle
    return handle
  }

  const closeOpen = () => {
    const handle = current
    current = null
    handle?.close()
  }

  watch(open, (isOpen) => {
    if (!isOpen) closeOpen()
  })
  if (getCurrentInstance()) onBeforeUnmount(closeOpen)

  return { confirmDelete }
}
