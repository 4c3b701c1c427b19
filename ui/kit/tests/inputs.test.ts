// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h, nextTick, ref } from 'vue'
import { flushPromises, mount } from '@vue/test-utils'

const toastMock = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn() }))
vi.mock('vue-sonner', () => ({ toast: toastMock }))

import FilePicker from '../components/FilePicker.vue'
import CopyText from '../components/CopyText.vue'
import TextEll from '../components/TextEll.vue'
import OptionSelect from '../components/OptionSelect.vue'
import { useFocusRestore } from '../logic/focusRestore'
import { useSidebar, SIDEBAR_STORAGE_KEY } from '../logic/sidebar'
import SidebarItem from '../components/sidebar/SidebarItem'
import UserAvatar from '../components/UserAvatar.vue'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

afterEach(() => vi.clearAllMocks())

describe('value inputs and copy helpers', () => {
  it('FilePicker resets its input so the same file is reported twice', async () => {
    const w = mount(FilePicker)
    const input = w.get('input[type=file]').element as HTMLInputElement
    const file = new File(['x'], 'a.png', { type: 'image/png' })
    for (let i = 0; i < 2; i++) {
      Object.defineProperty(input, 'files', { value: [file], configurable: true })
      await w.get('input[type=file]').trigger('change')
    }
    expect(w.emitted('pick')).toHaveLength(2)
    expect(input.value).toBe('')
    expect(w.text()).toContain('选择文件')
  })

  it('CopyText falls back to the older copy command and toasts the value', async () => {
    Object.defineProperty(navigator, 'clipboard', { value: undefined, configurable: true })
    document.execCommand = vi.fn(() => true)
    const w = mount(CopyText, { props: { value: 'U123', label: 'UID' } })
    expect(w.get('button').attributes('title')).toBe('点击复制UID')
    await w.get('button').trigger('click')
    await flushPromises()
    expect(document.execCommand).toHaveBeenCalledWith('copy')
    expect(toastMock.success).toHaveBeenCalledWith('已复制UID U123')
    ;(document.execCommand as any).mockReturnValue(false)
    await w.get('button').trigger('click')
    await flushPromises()
    expect(toastMock.error).toHaveBeenCalledWith('复制失败，请手动选中复制')
  })

  it('TextEll enables its tooltip only when the text overflows', async () => {
    const w = mount(TextEll, { props: { content: '很长的文本' } })
    const el = w.get('[data-slot=text-ell]')
    Object.defineProperty(el.element, 'scrollWidth', { value: 100, configurable: true })
    Object.defineProperty(el.element, 'clientWidth', { value: 100, configurable: true })
    await el.trigger('pointerenter')
    expect(el.attributes('data-overflow')).toBeUndefined()
    Object.defineProperty(el.element, 'scrollWidth', { value: 180, configurable: true })
    await el.trigger('pointerenter')
    expect(el.attributes('data-overflow')).toBe('true')
  })

  it('OptionSelect shows unknown values as text and joins labels with "、"', async () => {
    const options = [
      { label: '一', value: 1 },
      { label: '二', value: 2 },
    ]
    const single = mount(OptionSelect, { props: { modelValue: 3, options } })
    expect(single.get('[role=combobox]').text()).toBe('3')
    const multi = mount(OptionSelect, { props: { modelValue: [1, 2], options, multiple: true, allowClear: true } })
    expect(multi.get('[role=combobox]').text()).toBe('一、二')
    await multi.get('[aria-label=清除]').trigger('click')
    expect(multi.emitted('update:modelValue')![0][0]).toEqual([])
  })

  it('useFocusRestore returns focus to the element focused when the dialog opened', async () => {
    const open = ref(false)
    let restore!: () => void
    const w = mount(defineComponent({ setup: () => ((restore = useFocusRestore(open)), () => h('button', { id: 'b' }, 'x')) }), {
      attachTo: document.body,
    })
    const b = document.getElementById('b') as HTMLButtonElement
    b.focus()
    open.value = true
    await nextTick()
    b.blur()
    open.value = false
    await nextTick()
    restore()
    expect(document.activeElement).toBe(b)
    w.unmount()
  })
})

describe('sidebar and avatars', () => {
  it('persists the shared collapse state', async () => {
    const a = useSidebar()
    const b = useSidebar()
    a.toggleSidebar('leading')
    await nextTick()
    expect(b.collapsed.leading).toBe(true)
    expect(JSON.parse(localStorage.getItem(SIDEBAR_STORAGE_KEY)!)).toEqual({ leading: true, trailing: false })
  })

  it('asChild needs exactly one element child, ignoring comments and blank text', () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(() =>
      mount(SidebarItem, {
        props: { asChild: true },
        slots: { default: () => [h('a', { href: '#' }, '一'), h('a', { href: '#' }, '二')] },
      }),
    ).toThrow('Primitive asChild 需要且仅需要一个根节点')
    const w = mount(SidebarItem, { props: { asChild: true, active: true }, slots: { default: '<!-- c --> <a href="#x">工作台</a> ' } })
    const a = w.get('a')
    expect(a.attributes('data-slot')).toBe('sidebar-item')
    expect(a.attributes('aria-current')).toBe('page')
    expect(a.get('[data-slot=sidebar-item-label]').text()).toBe('工作台')
  })

  it('UserAvatar: size, fallback initial and alt text', () => {
    const w = mount(UserAvatar, { props: { name: '', size: 48, src: 'builtin:13' } })
    expect(w.get('[data-slot=user-avatar]').attributes('style')).toContain('width: 48px')
    expect(w.text()).toBe('用')
    const p = mount(UserAvatar, { props: { name: 'li', src: 'builtin:01' } })
    expect(p.get('img').attributes('alt')).toBe('li的头像')
    expect(p.text()).toBe('L')
  })
})
