// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'

// The chart library stands in as a recorder: what the host creates, sets and disposes.
const lib = vi.hoisted(() => {
  const state = {
    created: 0,
    options: [] as Record<string, unknown>[],
    disposed: 0,
    fail: false,
    gate: null as Promise<void> | null,
    finished: [] as (() => void)[],
  }
  return state
})
vi.mock('../dashboard/echarts', async () => {
  if (lib.gate) await lib.gate
  return {
    createChart: () => {
      lib.created++
      return {
        setOption: (spec: Record<string, unknown>) => {
          if (lib.fail) throw new Error('bad spec')
          lib.options.push(spec)
        },
        on: (_e: string, fn: () => void) => lib.finished.push(fn),
        resize: () => {},
        dispose: () => lib.disposed++,
      }
    },
  }
})

import OverviewMetricCard from '../dashboard/OverviewMetricCard.vue'
import OverviewTable from '../dashboard/OverviewTable.vue'
import WorkbenchChart from '../dashboard/WorkbenchChart.vue'
import { tones } from '../logic/display'

vi.setConfig({ testTimeout: 20_000 })

beforeEach(() => {
  Object.assign(lib, { created: 0, options: [], disposed: 0, fail: false, gate: null, finished: [] })
  const root = document.documentElement
  root.className = ''
  root.style.setProperty('--chart-1', 'rgb(1, 2, 3)')
  root.style.setProperty('--stat-sales', 'rgb(42, 120, 214)')
})
afterEach(() => {
  document.body.innerHTML = ''
})

describe('OverviewMetricCard', () => {
  const card = (props: Record<string, unknown>) => mount(OverviewMetricCard, { props: { label: '成交额', value: '¥1.00', ...props } })

  it.each([
    ['refunds rising', { inverse: true, change: { text: '+10.0%', trend: 1 } }, tones.pink],
    ['sales rising', { change: { text: '+10.0%', trend: 1 } }, tones.green],
    ['sales falling', { change: { text: '-10.0%', trend: -1 } }, tones.pink],
    ['flat', { change: { text: '+0.0%', trend: 0 } }, 'bg-muted text-muted-foreground'],
  ])('%s: badge %s', (_name, props, classes) => {
    const badge = card({ ...props, changeTitle: '上一周期 ¥9.00' }).get('[data-slot="metric-change"]')
    for (const c of classes.split(' ')) expect(badge.classes()).toContain(c)
    expect(badge.attributes('title')).toBe('上一周期 ¥9.00')
  })

  it('shows no badge without a change, no unit after "—", and a sparkline only for values that move', () => {
    const flat = card({ value: '—', unit: '个', spark: [5, 5, 5] })
    expect(flat.find('[data-slot="metric-change"]').exists()).toBe(false)
    expect(flat.text()).not.toContain('个')
    expect(flat.find('[data-slot="metric-spark"]').exists()).toBe(false)
    const moving = card({ spark: [1, 5, 3], sparkClass: 'text-stat-sales' })
    expect(moving.get('[data-slot="metric-spark"]').classes()).toContain('text-stat-sales')
    expect(moving.find('svg path').exists()).toBe(true)
  })
})

describe('OverviewTable', () => {
  it('ranks rows with toned badges, sorts on header clicks and says when empty', async () => {
    const w = mount(OverviewTable, {
      props: {
        columns: [
          { key: 'salesCount', label: '本期成交', kind: 'count' as const },
          { key: 'salesAmount', label: '成交额', kind: 'money' as const, bar: true },
        ],
        rows: [
          { id: 'a', name: '乙', salesCount: 1, salesAmount: '30.00' },
          { id: 'b', name: '甲', salesCount: 3, salesAmount: '10.00' },
          { id: 'c', name: '丙', salesCount: 2, salesAmount: '0.00' },
          { id: 'd', name: '丁', salesCount: 0, salesAmount: '' },
        ],
        defaultSort: 'salesCount',
        ranked: true,
      },
    })
    const order = () => w.findAll('tbody tr').map((r) => r.attributes('data-row'))
    expect(order()).toEqual(['b', 'c', 'a', 'd'])
    const first = w.get('tbody tr td span')
    expect(first.classes()).toContain('bg-data-yellow-soft')
    expect(w.findAll('tbody tr')[3].get('td span').classes()).toContain('text-muted-foreground')
    expect(w.get('[data-row="a"] [data-slot="share"]').text()).toBe('75.0%')
    const headers = w.findAll('th[aria-sort]')
    expect(headers.map((h) => h.attributes('aria-sort'))).toEqual(['descending', 'none'])
    await headers[1].get('button').trigger('click')
    expect(order()).toEqual(['a', 'b', 'c', 'd'])
    await headers[1].get('button').trigger('click')
    expect(order()).toEqual(['d', 'c', 'b', 'a'])
    expect(headers[1].attributes('aria-sort')).toBe('ascending')
    await w.setProps({ rows: [] })
    expect(w.text()).toContain('本期没有数据')
  })
})

describe('WorkbenchChart', () => {
  const spec = { color: ['var(--stat-sales)'], series: [{ type: 'bar', data: [1] }] }

  it('creates nothing when unmounted before the library arrived, and shows a failure over the chart', async () => {
    // first in this file to load the library: hold its arrival until after the unmount
    let open!: () => void
    lib.gate = new Promise<void>((r) => (open = r))
    const early = mount(WorkbenchChart, { props: { spec }, attachTo: document.body })
    await nextTick()
    early.unmount()
    open()
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10))
    expect(lib.created).toBe(0)

    lib.fail = true
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {})
    const broken = mount(WorkbenchChart, { props: { spec }, attachTo: document.body })
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10))
    expect(broken.get('[role="alert"]').text()).toBe('图表渲染失败')
    expect(logged).toHaveBeenCalled()
    broken.unmount()
  })

  it('themes the chart from the tokens, renders one chart after another and reports the first render', async () => {
    const w = mount(WorkbenchChart, { props: { spec }, attachTo: document.body })
    await flushPromises()
    expect(lib.created).toBe(1)
    const first = lib.options[0] as { backgroundColor: string; color: string[]; darkMode: boolean; series: unknown[] }
    expect(first.backgroundColor).toBe('transparent')
    expect(first.color).toEqual(['rgb(42, 120, 214)'])
    expect(first.darkMode).toBe(false)
    expect(first.series).toEqual(spec.series)
    expect(w.attributes('data-rendered')).toBeUndefined()
    lib.finished.forEach((f) => f())
    await nextTick()
    expect(w.attributes('data-rendered')).toBe('true')
    expect(w.attributes('data-theme')).toBe('light')

    await w.setProps({ spec: { ...spec, series: [{ type: 'line', data: [2] }] } })
    await w.setProps({ spec: { ...spec, series: [{ type: 'line', data: [3] }] } })
    await flushPromises()
    expect(lib.created).toBe(1)
    expect(lib.options.map((o) => (o.series as { data: number[] }[])[0].data[0])).toEqual([1, 2, 3])
    w.unmount()
    expect(lib.disposed).toBe(1)
  })

  it('re-renders after a root class change only when the theme differs', async () => {
    const w = mount(WorkbenchChart, { props: { spec }, attachTo: document.body })
    await flushPromises()
    document.documentElement.classList.add('compact')
    await flushPromises()
    await new Promise((r) => setTimeout(r, 10))
    expect(lib.options).toHaveLength(1)
    document.documentElement.classList.add('dark')
    document.documentElement.style.setProperty('--chart-1', 'rgb(9, 9, 9)')
    await new Promise((r) => setTimeout(r, 10))
    await flushPromises()
    expect(lib.options).toHaveLength(2)
    const dark = lib.options[1] as { darkMode: boolean; color: string[] }
    expect(dark.darkMode).toBe(true)
    expect(w.attributes('data-theme')).toBe('dark')
    w.unmount()
  })
})
