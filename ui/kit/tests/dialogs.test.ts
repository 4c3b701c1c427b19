// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'

const toastMock = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }))
vi.mock('vue-sonner', () => ({ toast: toastMock }))

import { dialog } from '../lib/dialog'
import BusinessForm from '../components/form/BusinessForm.vue'
import type { BusinessFormField } from '../logic/form'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

afterEach(() => {
  vi.clearAllMocks()
  document.body.innerHTML = ''
  vi.useRealTimers()
})

const confirmButton = () => document.querySelector<HTMLButtonElement>('[data-confirm]')!
const escape = () =>
  document.querySelector('[data-slot=alert-dialog-content]')!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }))

describe('dialog.confirm', () => {
  it('stays open while confirming and after a failure; Escape then cancels; removed 200 ms after closing', async () => {
    let reject!: (e: unknown) => void
    const onError = vi.fn()
    const onCancel = vi.fn()
    dialog.confirm({
      title: '删除账号',
      acknowledgement: '我已了解',
      onConfirm: () => new Promise((_, r) => (reject = r)),
      onError,
      onCancel,
    })
    await flushPromises()
    expect(document.body.textContent).toContain('删除账号')
    expect(confirmButton().disabled).toBe(true)
    ;(document.querySelector('[role=checkbox]') as HTMLElement).click()
    await flushPromises()
    expect(confirmButton().disabled).toBe(false)
    expect(confirmButton().textContent).toContain('确认')
    confirmButton().click()
    await flushPromises()
    escape()
    await flushPromises()
    expect(onCancel).not.toHaveBeenCalled()
    reject(new Error('失败'))
    await flushPromises()
    expect(onError).toHaveBeenCalledTimes(1)
    expect(document.querySelector('[data-slot=alert-dialog-content]')).not.toBeNull()
    vi.useFakeTimers()
    escape()
    await nextTick()
    expect(onCancel).toHaveBeenCalledTimes(1)
    expect(document.querySelector('[data-slot=confirm-host]')).not.toBeNull()
    vi.advanceTimersByTime(200)
    expect(document.querySelector('[data-slot=confirm-host]')).toBeNull()
  })

  it('renders in a given app context and closes as a cancel through the handle', async () => {
    const { createApp } = await import('vue')
    const provided = createApp({})
    dialog.setAppContext(provided._context)
    const onCancel = vi.fn()
    const handle = dialog.confirm({ title: '共享上下文', onCancel })
    await flushPromises()
    expect(document.body.textContent).toContain('共享上下文')
    vi.useFakeTimers()
    handle.close()
    expect(onCancel).toHaveBeenCalledTimes(1)
    // The host goes within this test, not while a later one runs on a cleared page.
    await nextTick()
    vi.advanceTimersByTime(200)
    expect(document.querySelector('[data-slot=confirm-host]')).toBeNull()
    dialog.setAppContext(null)
  })

  it('reports a failure through the default error toast when no onError is given', async () => {
    dialog.confirm({ title: 'x', onConfirm: () => Promise.reject(new Error('保存失败')) })
    await flushPromises()
    confirmButton().click()
    await flushPromises()
    expect(toastMock.error).toHaveBeenCalledWith('保存失败')
  })
})

describe('BusinessForm', () => {
  const fields: BusinessFormField[] = [
    { name: 'title', label: '标题', required: true },
    { name: 'kind', label: '类型', type: 'select', optionalValue: true, options: [{ label: '甲', value: 'a' }] },
    { name: 'secret', label: '密码', type: 'password', hidden: true, required: true },
    { name: 'locked', label: '锁定', disabled: true },
  ]

  it('shows messages, a notice when only hidden fields fail, and saves collected values', async () => {
    let resolve!: () => void
    const save = vi.fn(() => new Promise<void>((r) => (resolve = r)))
    const w = mount(BusinessForm, { props: { fields, save, initial: { locked: 'x' } }, attachTo: document.body })
    await w.get('form').trigger('submit')
    expect(w.text()).toContain('请填写标题')
    expect(save).not.toHaveBeenCalled()
    await w.get('input[type=text]').setValue('甲乙')
    await w.get('form').trigger('submit')
    expect(toastMock.error).toHaveBeenCalledTimes(1)
    expect((w.vm as any).hasHiddenError()).toBe(true)
    await w.setProps({ initial: {}, fields: fields.map((f) => (f.name === 'secret' ? { ...f, required: false } : f)) })
    await w.get('form').trigger('submit')
    expect(save).toHaveBeenCalledWith({ title: '甲乙', kind: null, secret: '' })
    expect(w.get('button[type=submit]').text()).toBe('保存中…')
    resolve()
    await flushPromises()
    expect(w.get('button[type=submit]').text()).toBe('保存')
    w.unmount()
  })

  it('read-only: masks passwords, shows "—" and option labels', () => {
    const w = mount(BusinessForm, {
      props: {
        readonly: true,
        fields: [
          { name: 'p', label: '密码', type: 'password' },
          { name: 'k', label: '类型', type: 'select', options: [{ label: '甲', value: 'a' }] },
          { name: 'e', label: '空' },
        ],
        initial: { p: 'hunter2', k: 'a' },
      },
    })
    expect(w.text()).toContain('••••••••')
    expect(w.text()).not.toContain('hunter2')
    expect(w.text()).toContain('甲')
    expect(w.text()).toContain('—')
  })
})
