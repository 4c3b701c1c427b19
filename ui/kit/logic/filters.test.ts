import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { parseDate } from '@internationalized/date'
import {
  deriveLabel,
  filterChipText,
  flattenParams,
  maximumDaysFor,
  parseDay,
  pickedCascaderPath,
  useFilterSchema,
  validateNumberRange,
  type CascaderNode,
  type FilterSchemaItem,
} from './filters'

vi.mock('../lib/bridge', () => ({ kitShowApiError: vi.fn() }))

const schema: FilterSchemaItem[] = [
  { type: 'input', fixed: true, placeholder: '请输入账号' },
  {
    type: 'select',
    field: 'game',
    label: '游戏',
    options: [
      { label: '甲', value: 'g1' },
      { label: '乙', value: 'g2' },
    ],
  },
  { type: 'select', field: 'server', label: '区服', dependsOn: 'game', options: [] },
  { type: 'select', field: 'zone', label: '大区', dependsOn: 'server', options: [] },
  {
    type: 'radio',
    field: 'status',
    label: '状态',
    options: [
      { label: '全部', value: '' },
      { label: '在售', value: 1 },
    ],
  },
  { type: 'number-range', fields: ['price.min', 'price.max'], label: '价格', min: 0 },
]

describe('filter controller', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('reports one debounced search with the final values and no empty keys', () => {
    const onSearch = vi.fn()
    const c = useFilterSchema(schema, { onSearch })
    const items = c.filterSchema.items
    c.state.keyword = 'a'
    c.filterSchema.change(items[0])
    c.state.keyword = 'ab'
    c.filterSchema.change(items[0])
    c.state.status = ''
    c.state.game = 'g1'
    c.filterSchema.change(items[1])
    vi.advanceTimersByTime(299)
    expect(onSearch).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(onSearch).toHaveBeenCalledTimes(1)
    expect(onSearch.mock.calls[0][0]).toEqual({ keyword: 'ab', game: 'g1' })
  })

  it('clears dependants down the chain and reports what blocks them', () => {
    const c = useFilterSchema(schema)
    Object.assign(c.state, { game: 'g1', server: 's1', zone: 'z1' })
    const [, game, server, zone] = c.filterSchema.items
    c.filterSchema.clearItem(game)
    expect(c.state.server).toBeUndefined()
    expect(c.state.zone).toBeUndefined()
    expect(c.filterSchema.blockedBy(server)).toBe('游戏')
    expect(c.filterSchema.blockedBy(zone)).toBe('区服')
    expect(c.filterSchema.blockedBy(game)).toBeUndefined()
  })

  it('apply starts from initValues; clearAll resets; dirty ignores ""/undefined and key order', async () => {
    const c = useFilterSchema(schema, { initValues: { status: '' } })
    expect(c.filterSchema.dirty).toBe(false)
    c.state.status = undefined
    expect(c.filterSchema.dirty).toBe(false)
    c.filterSchema.apply({ game: 'g2', 'price.min': 5 })
    expect(c.values()).toEqual({ game: 'g2', price: { min: 5 } })
    expect(c.filterSchema.dirty).toBe(true)
    c.filterSchema.clearAll()
    await nextTick()
    expect(c.filterSchema.dirty).toBe(false)
    expect(c.values()).toEqual({})
  })

  it('loads async options, keeps the old list on failure', async () => {
    let fail = false
    const fn = vi.fn(async () => {
      if (fail) throw new Error('x')
      return [{ label: 'A', value: 'a' }]
    })
    const flag = { n: 0 }
    const { reactive } = await import('vue')
    const dep = reactive(flag)
    const c = useFilterSchema(() => [{ type: 'select', field: 'k', options: () => (dep.n, fn()) }])
    await vi.waitFor(() => expect(c.filterSchema.items[0].options).toEqual([{ label: 'A', value: 'a' }]))
    fail = true
    dep.n++
    await nextTick()
    await Promise.resolve()
    await Promise.resolve()
    expect(c.filterSchema.items[0].loading).toBe(false)
    expect(c.filterSchema.items[0].options).toEqual([{ label: 'A', value: 'a' }])
  })
})

describe('filter texts and editors', () => {
  it('derives labels', () => {
    expect(deriveLabel({ type: 'input', placeholder: '请输入账号' })).toBe('账号')
    expect(deriveLabel({ type: 'select', field: 'attr.x' })).toBe('attr')
  })

  it('chip texts for every type', () => {
    const opts = [
      { label: '甲', value: 1 },
      { label: '乙', value: 2 },
    ]
    const sel = { schema: { type: 'select' } as FilterSchemaItem, fields: ['k'], options: opts }
    expect(filterChipText(sel, { k: [1, 3] })).toBe('甲、3')
    const range = { schema: { type: 'number-range' } as FilterSchemaItem, fields: ['a', 'b'], options: [] }
    expect(filterChipText(range, { a: 100 })).toBe('≥ 100')
    expect(filterChipText(range, { b: 100 })).toBe('≤ 100')
    expect(filterChipText(range, { a: 1, b: 2 })).toBe('1 ~ 2')
    expect(filterChipText(range, {})).toBe('')
  })

  it('cascader path: first matching sibling wins; field-less nodes match through descendants', () => {
    const nodes: CascaderNode[] = [
      { label: '分组', children: [{ label: '甲', field: 'g', value: 1, children: [{ label: '一区', field: 's', value: 'a' }] }] },
      { label: '甲2', field: 'g', value: 1 },
    ]
    expect(pickedCascaderPath(nodes, { g: 1, s: 'a' }).map((n) => n.label)).toEqual(['分组', '甲', '一区'])
    const item = { schema: { type: 'cascader' } as FilterSchemaItem, fields: ['g', 's'], options: nodes }
    expect(filterChipText(item, { g: 1 })).toBe('分组 / 甲')
  })

  it('number-range validation messages', () => {
    const item: FilterSchemaItem = { type: 'number-range', min: 0, validation: (v) => (v.a <= v.b ? true : '最低价不能高于最高价') }
    expect(validateNumberRange(item, ['a', 'b'], {}, -5, null)).toBe('请输入 0 ~ +∞ 之间的数字')
    expect(validateNumberRange(item, ['a', 'b'], {}, 500, 100)).toBe('最低价不能高于最高价')
    expect(validateNumberRange({ ...item, validation: () => false }, ['a', 'b'], {}, 1, 2)).toBe('区间范围无效')
    expect(validateNumberRange(item, ['a', 'b'], {}, 1, 2)).toBeNull()
  })

  it('month windows are inclusive and clamp at month ends', () => {
    const start = parseDate('2024-01-15')
    expect(start.add({ days: maximumDaysFor(start, 12) - 1 }).toString()).toBe('2025-01-15')
    const jan31 = parseDate('2025-01-31')
    expect(jan31.add({ days: maximumDaysFor(jan31, 1) - 1 }).toString()).toBe('2025-02-28')
    expect(parseDay('2025-02-30')).toBeUndefined()
    expect(parseDay('2025-02-28')?.toString()).toBe('2025-02-28')
  })

  it('flattens nested values into dotted keys', () => {
    expect(flattenParams({ a: { b: 1, c: { d: 'x' } }, list: [1], k: null })).toEqual({ 'a.b': 1, 'a.c.d': 'x', list: [1], k: null })
  })
})
