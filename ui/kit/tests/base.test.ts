// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { flushPromises } from '@vue/test-utils'
import { Form } from 'vee-validate'
import { mount } from '@vue/test-utils'
import {
  FormControl,
  FormField,
  FormItem,
  FormLabel,
  FormMessage,
  Input,
  useFormField,
  Button,
  ToggleGroup,
  ToggleGroupItem,
  TabsList,
  Tabs,
  TabsVariantScope,
  cn,
} from '../index'
import TableActionMenu from '../components/TableActionMenu.vue'
import TooltipButton from '../components/TooltipButton.vue'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

describe('base controls', () => {
  it('cn lets a later utility win, and Button takes a height override', () => {
    expect(cn('h-8 px-3', 'h-6')).toBe('px-3 h-6')
    const w = mount(Button, { props: { class: 'h-6' }, slots: { default: '保存' } })
    const el = w.get('[data-slot=button]')
    expect(el.classes()).toContain('h-6')
    expect(el.classes()).not.toContain('h-8')
    expect(el.attributes('data-variant')).toBe('default')
    expect(el.attributes('data-size')).toBe('default')
    expect(el.attributes('type')).toBe('button')
  })

  it('a toggle item without its own size takes the group size', () => {
    const w = mount(ToggleGroup, {
      props: { size: 'sm', type: 'single' },
      slots: { default: () => [h(ToggleGroupItem, { value: 'a' }, () => 'A'), h(ToggleGroupItem, { value: 'b', size: 'lg' }, () => 'B')] },
    })
    const items = w.findAll('[data-slot=toggle-group-item]')
    expect(items[0].attributes('data-size')).toBe('sm')
    expect(items[1].attributes('data-size')).toBe('lg')
  })

  it('tab lists take the variant of the enclosing scope, "default" without one', () => {
    const inScope = mount(TabsVariantScope, {
      props: { variant: 'line' },
      slots: { default: () => h(Tabs, { modelValue: 'a' }, () => h(TabsList)) },
    })
    expect(inScope.get('[data-slot=tabs-list]').attributes('data-variant')).toBe('line')
    const plain = mount(Tabs, { props: { modelValue: 'a' }, slots: { default: () => h(TabsList) } })
    expect(plain.get('[data-slot=tabs-list]').attributes('data-variant')).toBe('default')
  })

  it('TableActionMenu with only hidden items draws nothing', () => {
    const w = mount(TableActionMenu, { props: { items: [{ key: 'a', label: '删除', visible: false }] } })
    expect(w.find('button').exists()).toBe(false)
  })

  it('TooltipButton while loading is disabled and shows a spinner', () => {
    const w = mount(TooltipButton, { props: { label: '刷新', loading: true } })
    const b = w.get('button')
    expect(b.attributes('disabled')).toBeDefined()
    expect(b.attributes('aria-label')).toBe('刷新')
    expect(w.find('[aria-label=Loading]').exists()).toBe(true)
  })
})

describe('form rows', () => {
  it('useFormField fails outside a FormField', () => {
    const Probe = defineComponent({ setup: () => (useFormField(), () => null) })
    expect(() => mount(Probe)).toThrow('useFormField should be used within <FormField>')
  })

  it('wires ids, invalid state and the message', async () => {
    const w = mount(
      defineComponent({
        setup: () => () =>
          h(Form, null, () =>
            h(
              FormField,
              { name: 'title', rules: (v: unknown) => (v ? true : '请填写标题'), validateOnMount: true },
              {
                default: ({ componentField }: any) =>
                  h(FormItem, null, () => [
                    h(FormLabel, null, () => '标题'),
                    h(FormControl, null, () => h(Input, componentField)),
                    h(FormMessage),
                  ]),
              },
            ),
          ),
      }),
    )
    await flushPromises()
    const input = w.get('input')
    const id = input.attributes('id')!
    expect(id).toMatch(/-form-item$/)
    expect(w.get('label').attributes('for')).toBe(id)
    expect(input.attributes('aria-invalid')).toBe('true')
    expect(input.attributes('aria-describedby')).toContain('-form-item-message')
    expect(w.text()).toContain('请填写标题')
  })
})
