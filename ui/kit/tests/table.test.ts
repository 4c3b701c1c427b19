// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { defineComponent, h, provide, ref } from 'vue'
import DataTable from '../components/DataTable.vue'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const columns = [
  { key: 'name', title: '名称', sorter: true },
  { key: 'price', title: '价格' },
]
const rows = Array.from({ length: 45 }, (_, i) => ({ id: String(i + 1), name: `账号${i + 1}`, price: i }))

describe('DataTable', () => {
  it('shows status rows for loading, error (with retry) and empty', async () => {
    const w = mount(DataTable, { props: { columns, rowKey: (r: any) => r.id, data: [], loading: true } })
    expect(w.text()).toContain('正在加载…')
    await w.setProps({ loading: false, error: true })
    expect(w.text()).toContain('暂时无法加载数据')
    await w.get('[data-status=error] button').trigger('click')
    expect(w.emitted('retry')).toHaveLength(1)
    await w.setProps({ error: false })
    expect(w.get('[data-status=empty]').text()).toBe('暂无数据')
  })

  it('pages on the client, clamps after filtering, and emits rowDblclick', async () => {
    const w = mount(DataTable, {
      props: {
        columns,
        rowKey: (r: any) => r.id,
        data: rows,
        page: { pageIndex: 2, pageSize: 20 },
        'onUpdate:page': (p: any) => w.setProps({ page: p }),
      },
    })
    await flushPromises()
    expect(w.findAll('tbody tr').length).toBe(5)
    expect(w.text()).toContain('共45条')
    await w.setProps({ data: rows.slice(0, 10) })
    await flushPromises()
    expect(w.props('page')).toEqual({ pageIndex: 0, pageSize: 20 })
    await w.findAll('tbody tr')[1].trigger('dblclick')
    expect((w.emitted('rowDblclick')![0][0] as any).id).toBe('2')
  })

  it('selects through beforeSelect: a refused row stays unselected', async () => {
    const beforeSelect = vi.fn(async (r: any) => r.id !== '2')
    const onSel = vi.fn()
    const w = mount(DataTable, {
      props: { columns, rowKey: (r: any) => r.id, data: rows.slice(0, 3), selectable: true, beforeSelect, 'onUpdate:selection': onSel },
    })
    await w.get('[aria-label=全选当前页]').trigger('click')
    await flushPromises()
    expect(beforeSelect).toHaveBeenCalledTimes(3)
    expect(onSel).toHaveBeenLastCalledWith({ '1': true, '3': true })
  })

  it('sorts by header with aria-sort', async () => {
    const w = mount(DataTable, {
      props: {
        columns,
        rowKey: (r: any) => r.id,
        data: [
          { id: 'a', name: 'b10' },
          { id: 'b', name: 'b2' },
        ],
      },
    })
    await w.get('th button').trigger('click')
    expect(w.get('th').attributes('aria-sort')).toBe('ascending')
    expect(w.findAll('tbody tr').map((r) => r.find('td').text())).toEqual(['b2', 'b10'])
  })
})

describe('DataTable selection scope', () => {
  it.each([
    ['page', {}],
    ['all', { '1': true }],
  ] as const)('scope %s: moving to the next page leaves %j', async (scope, left) => {
    const w = mount(DataTable, {
      props: {
        columns,
        rowKey: (r: any) => r.id,
        data: rows,
        selectable: true,
        selectionScope: scope,
        selection: { '1': true },
        'onUpdate:selection': (v: any) => w.setProps({ selection: v }),
        page: { pageIndex: 0, pageSize: 20 },
        'onUpdate:page': (p: any) => w.setProps({ page: p }),
      },
    })
    await w.get('[aria-label=下一页]').trigger('click')
    await flushPromises()
    expect(w.props('page')).toEqual({ pageIndex: 1, pageSize: 20 })
    expect(w.props('selection')).toEqual(left)
  })
})

describe('DataTable inside a cached page', () => {
  it('loads nothing while its page is hidden and reloads when shown again', async () => {
    const active = ref(false)
    const api = vi.fn(async () => ({ items: [{ id: '1', name: 'a' }], total: 1 }))
    const w = mount(
      defineComponent({
        setup() {
          provide('pageActivity', active)
          return () => h(DataTable, { columns, rowKey: (r: any) => r.id, api, paginationMode: 'server' })
        },
      }),
    )
    await flushPromises()
    expect(api).not.toHaveBeenCalled()
    active.value = true
    await flushPromises()
    expect(api).toHaveBeenCalledTimes(1)
    expect(w.text()).toContain('共1条')
    active.value = false
    await flushPromises()
    active.value = true
    await flushPromises()
    expect(api).toHaveBeenCalledTimes(2)
  })
})
