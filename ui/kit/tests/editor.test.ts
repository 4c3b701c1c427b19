// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h } from 'vue'
import FilterBarEditor from '../components/filter/FilterBarEditor.vue'
import { useFilterSchema, type FilterSchemaItem } from '../logic/filters'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

function editorFor(schema: FilterSchemaItem, init: Record<string, unknown> = {}) {
  let controller!: ReturnType<typeof useFilterSchema>
  const w = mount(
    defineComponent({
      setup() {
        controller = useFilterSchema([schema])
        Object.assign(controller.state, init)
        return () => h(FilterBarEditor, { item: controller.filterSchema.items[0], schema: controller.filterSchema })
      },
    }),
    { attachTo: document.body },
  )
  return { w, controller: () => controller }
}

describe('filter editors', () => {
  it('number range: bounds message, validation text, then stores numbers', async () => {
    const { w, controller } = editorFor({
      type: 'number-range',
      fields: ['lo', 'hi'],
      label: '价格',
      min: 0,
      validation: (v) => (v.lo <= v.hi ? true : '最低价不能高于最高价'),
    })
    const [a, b] = w.findAll('input')
    await a.setValue('-5')
    await w.get('form').trigger('submit')
    expect(w.text()).toContain('请输入 0 ~ +∞ 之间的数字')
    await a.setValue('500')
    await b.setValue('100')
    await w.get('form').trigger('submit')
    expect(w.text()).toContain('最低价不能高于最高价')
    expect(controller().state.lo).toBeUndefined()
    await b.setValue('')
    await w.get('form').trigger('submit')
    expect(controller().state).toMatchObject({ lo: 500 })
    expect(controller().state.hi).toBeUndefined()
    w.unmount()
  })

  it('select: search box only above 8 options; multiple toggles and keeps values', async () => {
    const few = editorFor({ type: 'select', field: 'k', options: Array.from({ length: 8 }, (_, i) => ({ label: `选项${i}`, value: i })) })
    expect(few.w.find('[data-slot=command-input]').exists()).toBe(false)
    few.w.unmount()
    const many = editorFor({
      type: 'select',
      field: 'k',
      multiple: true,
      options: Array.from({ length: 9 }, (_, i) => ({ label: `选项${i}`, value: i })),
    })
    expect(many.w.find('[data-slot=command-input]').exists()).toBe(true)
    const items = many.w.findAll('[data-slot=command-item]')
    await items[1].trigger('click')
    await items[3].trigger('click')
    expect(many.controller().state.k).toEqual([1, 3])
    await items[1].trigger('click')
    expect(many.controller().state.k).toEqual([3])
    many.w.unmount()
  })

  it('date range with months 1: after picking 2024-01-15, 2024-02-15 is pickable and 2024-02-16 is not', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { w } = editorFor(
      { type: 'date-range', fields: ['from', 'to'], label: '日期', months: 1 },
      { from: '2024-01-10', to: '2024-01-12' },
    )
    await flushPromises()
    expect(w.text()).toContain('2024-01-10 ~ 2024-01-12')
    expect(w.text()).toContain('最长 1 个月')
    expect(
      w
        .findAll('th')
        .slice(0, 7)
        .map((t) => t.text()),
    ).toEqual(['一', '二', '三', '四', '五', '六', '日'])
    const cell = (d: string) => w.find(`[data-value="${d}"]`)
    await cell('2024-01-15').trigger('click')
    await flushPromises()
    expect(cell('2024-02-15').attributes('data-disabled')).toBeUndefined()
    expect(cell('2024-02-16').attributes('data-disabled')).toBeDefined()
    w.unmount()
  })
})
