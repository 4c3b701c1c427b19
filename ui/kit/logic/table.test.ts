import { describe, expect, it } from 'vitest'
import {
  clampPageIndex,
  columnPin,
  defaultCompare,
  expandRows,
  headerCheckState,
  headerRows,
  leafColumns,
  leftOffsets,
  nextSorting,
  pagePlaces,
  pageSizeOptions,
  readCell,
  sortRows,
  toggleExpanded,
  visibleColumns,
  type TableColumn,
} from './table'

describe('table rows', () => {
  it('reads cells by key or path', () => {
    expect(readCell({ a: { b: 1 } }, { key: 'x', dataIndex: ['a', 'b'] })).toBe(1)
    expect(readCell({ a: null }, { key: 'x', dataIndex: ['a', 'b'] })).toBeUndefined()
    expect(readCell({ x: 2 }, { key: 'x' })).toBe(2)
  })

  it('sorts empties first, numbers numerically, text in zh-CN numeric order; desc reverses; stable', () => {
    const rows = [{ v: 'item10' }, { v: null }, { v: 'item2' }, { v: undefined }, { v: 'b' }, { v: '中' }]
    const col: TableColumn = { key: 'v', sorter: true }
    const asc = sortRows(rows, col, false).map((r) => r.v)
    expect(asc.slice(0, 2)).toEqual([null, undefined])
    expect(asc.indexOf('item2')).toBeLessThan(asc.indexOf('item10'))
    expect(asc.indexOf('中')).toBeLessThan(asc.indexOf('b'))
    const desc = sortRows(rows, col, true).map((r) => r.v)
    expect(desc.slice(-2)).toEqual([null, undefined])
    expect(defaultCompare(2, 10)).toBeLessThan(0)
    expect(rows[0].v).toBe('item10')
  })

  it('clamps the page index and lists at most seven page places', () => {
    expect(clampPageIndex(2, 10, 20)).toBe(0)
    expect(clampPageIndex(5, 45, 20)).toBe(2)
    expect(pagePlaces(1, 20)).toEqual([1, 2, 3, 4, 5, 'ellipsis', 20])
    expect(pagePlaces(18, 20)).toEqual([1, 'ellipsis', 16, 17, 18, 19, 20])
    expect(pagePlaces(10, 20)).toEqual([1, 'ellipsis', 9, 10, 11, 'ellipsis', 20])
    expect(pagePlaces(3, 7)).toEqual([1, 2, 3, 4, 5, 6, 7])
    expect(pageSizeOptions([20, 50, 100], 30)).toEqual([20, 30, 50, 100])
  })

  it('expands tree rows with depth and toggles the expanded model', () => {
    const rows = [{ id: '1', kids: [{ id: '1a' }] }, { id: '2' }]
    const shown = expandRows(
      rows,
      (r: any) => r.id,
      { '1': true },
      (r: any) => r.kids,
      (x) => x.slice(),
    )
    expect(shown.map((s) => `${s.key}:${s.depth}`)).toEqual(['1:0', '1a:1', '2:0'])
    expect(toggleExpanded(true, '1')).toEqual({ '1': false })
    expect(toggleExpanded({}, '1')).toEqual({ '1': true })
  })

  it('header check state and sorting cycle', () => {
    expect(headerCheckState(['a', 'b'], { a: true })).toBe('indeterminate')
    expect(headerCheckState(['a', 'b'], { a: true, b: true })).toBe(true)
    expect(headerCheckState([], {})).toBe(false)
    expect(nextSorting([], 'x')).toEqual([{ id: 'x', desc: false }])
    expect(nextSorting([{ id: 'x', desc: false }], 'x')).toEqual([{ id: 'x', desc: true }])
    expect(nextSorting([{ id: 'x', desc: true }], 'x')).toEqual([])
    expect(nextSorting([{ id: 'x', desc: true }], 'y')).toEqual([{ id: 'y', desc: false }])
  })
})

describe('table columns', () => {
  const columns: TableColumn[] = [
    { key: 'name', width: 100 },
    {
      key: 'grp',
      title: 'G',
      children: [
        { key: 'g1', width: 80 },
        { key: 'g2', width: 60 },
      ],
    },
    { key: 'price', width: 90, fixed: 'left' },
    { key: 'actions', width: 50, fixed: 'left' },
  ]

  it('drops groups whose children are all hidden', () => {
    const v = visibleColumns(columns, { g1: false, g2: false })
    expect(v.map((c) => c.key)).toEqual(['name', 'price', 'actions'])
    expect(headerRows(v).length).toBe(1)
  })

  it('builds header rows with spans', () => {
    const rows = headerRows(columns)
    expect(rows.length).toBe(2)
    expect(rows[0].map((c) => [c.column.key, c.colSpan, c.rowSpan])).toEqual([
      ['name', 1, 2],
      ['grp', 2, 1],
      ['price', 1, 2],
      ['actions', 1, 2],
    ])
    expect(rows[1].map((c) => c.column.key)).toEqual(['g1', 'g2'])
  })

  it('pins "actions" right whatever pinning says; left offsets include control columns', () => {
    expect(columnPin({ key: 'actions', fixed: 'left' }, { left: ['actions'] })).toBe('right')
    expect(columnPin({ key: 'name' }, { left: ['name'] })).toBe('left')
    expect(columnPin({ key: 'name', fixed: 'right' }, {})).toBe('right')
    const offsets = leftOffsets(leafColumns(columns), 2, { left: ['name'] })
    expect(offsets).toEqual({ name: 80, price: 320 })
  })
})
