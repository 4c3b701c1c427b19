// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import { mount } from '@vue/test-utils'
import FilterBar from '../components/filter/FilterBar.vue'
import { useFilterSchema, type FilterSchemaItem } from '../logic/filters'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

function harness(schema: FilterSchemaItem[], init: Record<string, unknown> = {}) {
  return mount(
    defineComponent({
      setup() {
        const c = useFilterSchema(schema)
        Object.assign(c.state, init)
        return () =>
          h(FilterBar, { schema: c.filterSchema }, { prefix: () => h('span', { id: 'pre' }), suffix: () => h('span', { id: 'suf' }) })
      },
    }),
    { attachTo: document.body },
  )
}

describe('FilterBar', () => {
  it('draws prefix, tabs, search boxes, chips, sheet, clear link and suffix in order', () => {
    const w = harness(
      [
        { type: 'select', field: 'game', label: '游戏', options: [{ label: '甲', value: 'g' }] },
        { type: 'input', fixed: true, placeholder: '请输入账号' },
        {
          type: 'radio',
          field: 'status',
          label: '状态',
          options: [
            { label: '全部', value: '' },
            { label: '在售', value: 1 },
          ],
        },
        { type: 'select', field: 'server', label: '区服', dependsOn: 'game', options: [] },
        { type: 'input', field: 'note', label: '备注', more: true },
      ],
      { game: 'g' },
    )
    const bar = w.get('[data-slot=filter-bar]').element
    const order = Array.from(bar.children).map((el) => el.id || el.getAttribute('data-slot') || el.tagName)
    expect(order[0]).toBe('pre')
    expect(order[order.length - 1]).toBe('suf')
    expect(w.get('[role=tablist]').attributes('aria-label')).toBe('状态')
    expect(w.find('input[aria-label=账号]').exists()).toBe(true)
    expect(w.text()).toContain('游戏：甲')
    expect(w.find('[aria-label=清除游戏]').exists()).toBe(true)
    expect(w.text()).toContain('筛选')
    expect(w.text()).toContain('清空')
    w.unmount()
  })

  it('a blocked chip is disabled with the hint', () => {
    const w = harness([
      { type: 'select', field: 'game', label: '游戏', options: [] },
      { type: 'select', field: 'server', label: '区服', dependsOn: 'game', options: [] },
    ])
    const chip = w.findAll('[data-slot=filter-bar-chip] button')[1]
    expect(chip.attributes('disabled')).toBeDefined()
    expect(chip.attributes('title')).toBe('请先选择游戏')
    w.unmount()
  })
})
