// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, provide, ref, type Ref } from 'vue'
import { mount } from '@vue/test-utils'
import { registerConfirmService, type ConfirmOptions } from './confirm'
import {
  confirmDiscard,
  pageActivityKey,
  pagePendingKey,
  refreshTabsForMenus,
  useDeleteConfirm,
  useDialogSubmission,
  visitTab,
  type PageTabModel,
} from './pageTabs'

let opened: Array<ConfirmOptions & { closed: boolean }> = []
registerConfirmService({
  confirm: (options) => {
    const entry = { ...options, closed: false }
    opened.push(entry)
    return {
      close: () => {
        entry.closed = true
        options.onCancel?.()
      },
    }
  },
})
afterEach(() => {
  opened = []
})

describe('page-tab model', () => {
  it('adds tabs only for visible menu pages other than home and renews them on menu changes', () => {
    const model: PageTabModel = { tabs: [], active: '', pending: 0 }
    const visible = { '/workbench': '工作台', '/accounts': '账号管理', '/tasks': '任务中心' }
    visitTab(model, '/workbench', '/workbench', visible)
    visitTab(model, '/settings/profile', '/workbench', visible)
    visitTab(model, '/accounts', '/workbench', visible)
    visitTab(model, '/tasks', '/workbench', visible)
    visitTab(model, '/accounts', '/workbench', visible)
    expect(model.tabs).toEqual([
      { path: '/accounts', version: 0 },
      { path: '/tasks', version: 0 },
    ])
    expect(model.active).toBe('/accounts')
    refreshTabsForMenus(model, { '/tasks': '任务中心' })
    expect(model.tabs).toEqual([{ path: '/tasks', version: 1 }])
  })
})

function host(setup: () => unknown, active: Ref<boolean>, pending: Ref<number>) {
  let exposed: any
  const Child = defineComponent({
    setup() {
      exposed = setup()
      return () => null
    },
  })
  mount(
    defineComponent({
      setup() {
        provide(pageActivityKey, active)
        provide(pagePendingKey, pending)
        return () => h(Child)
      },
    }),
  )
  return { api: exposed }
}

describe('dialog helpers', () => {
  it('a saving dialog cannot be closed and counts as pending; a background page cannot change it', async () => {
    const visible = ref(true)
    const active = ref(true)
    const pending = ref(0)
    const { api } = host(() => useDialogSubmission(visible), active, pending)
    let finish!: () => void
    const saving = api.submit(() => new Promise<void>((r) => (finish = r)))
    expect(pending.value).toBe(1)
    api.open.value = false
    expect(visible.value).toBe(true)
    expect(api.submit(() => 1)).resolves.toBeUndefined()
    finish()
    await saving
    expect(pending.value).toBe(0)
    active.value = false
    expect(api.open.value).toBe(false)
    api.open.value = false
    expect(visible.value).toBe(true)
    active.value = true
    api.open.value = false
    expect(visible.value).toBe(false)
  })

  it('a failing submission still releases the pending count', async () => {
    const pending = ref(0)
    const { api } = host(() => useDialogSubmission(ref(true)), ref(true), pending)
    await expect(api.submit(() => Promise.reject(new Error('x')))).rejects.toThrow('x')
    expect(pending.value).toBe(0)
  })

  it('confirmDiscard asks only when there are changes and never while saving', async () => {
    const visible = ref(true)
    const onOk = vi.fn()
    confirmDiscard({ condition: false, visible, onOk })()
    await nextTick()
    expect(visible.value).toBe(false)
    expect(opened).toHaveLength(0)

    visible.value = true
    confirmDiscard({ condition: () => true, saving: true, visible })()
    expect(opened).toHaveLength(0)
    confirmDiscard({ condition: () => true, visible, onOk, title: '自定义' })()
    expect(opened[0]).toMatchObject({ title: '自定义', confirmText: '放弃修改', cancelText: '继续编辑', destructive: true })
    await opened[0].onConfirm!()
    expect(visible.value).toBe(false)
    expect(onOk).toHaveBeenCalledTimes(2)
  })

  it('useDeleteConfirm opens one confirmation and closes it when the page goes to the background', async () => {
    const active = ref(true)
    const { api } = host(() => useDeleteConfirm(), active, ref(0))
    const onDelete = vi.fn()
    const first = api.confirmDelete({ onDelete })
    const second = api.confirmDelete({ onDelete })
    expect(second).toBe(first)
    expect(opened).toHaveLength(1)
    expect(opened[0]).toMatchObject({ title: '确认删除', confirmText: '确认删除', destructive: true })
    active.value = false
    await nextTick()
    expect(opened[0].closed).toBe(true)
    expect(api.confirmDelete({ onDelete })).toBeNull()
    active.value = true
    await nextTick()
    api.confirmDelete({ onDelete })
    await opened[1].onConfirm!()
    expect(onDelete).toHaveBeenCalledTimes(1)
    api.confirmDelete({ onDelete })
    expect(opened).toHaveLength(3)
  })
})
