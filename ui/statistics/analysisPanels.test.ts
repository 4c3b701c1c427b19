import { describe, expect, it } from 'vitest'
import {
  buildPanels,
  comparesWithPrevious,
  heatMax,
  heatStep,
  initialSort,
  nextSort,
  normaliseBands,
  shownTable,
  sortable,
  sortRows,
  tabFromQuery,
} from './analysisPanels'
import type { AnalysisTable } from './types'

const table = (key: string, extra: Partial<AnalysisTable> = {}): AnalysisTable => ({
  key,
  title: key,
  columns: [{ key: 'n', label: 'n', kind: 'count' }],
  rows: [],
  ...extra,
})

describe('page tab from the address', () => {
  it.each([
    ['stock', 'stock'],
    ['after-sale', 'after-sale'],
    ['report', 'report'],
    ['nope', 'report'],
    [undefined, 'report'],
    [['sales'], 'sales'],
  ])('%j opens %s', (value, tab) => {
    expect(tabFromQuery(value)).toBe(tab)
  })
})

describe('band input', () => {
  it.each([
    ['300，800', '300,800'],
    [' 500 , 1000 ', '500,1000'],
    ['100，2 00,\t300', '100,200,300'],
  ])('%j is sent as %j', (input, sent) => {
    expect(normaliseBands(input)).toBe(sent)
  })
})

describe('heat map', () => {
  it.each([
    [1, 10, 1],
    [3, 10, 2],
    [10, 10, 5],
    [0, 10, 0],
    [undefined, 10, 0],
    [5, 0, 0],
  ])('value %j of max %i takes step %i', (value, max, step) => {
    expect(heatStep(value as number | undefined, max)).toBe(step)
  })

  it('takes the largest value, at least 0', () => {
    expect([
      heatMax([
        [0, 4],
        [9, 1],
      ]),
      heatMax([]),
      heatMax(undefined),
    ]).toEqual([9, 0, 0])
  })
})

describe('panels', () => {
  it('groups tables of one group into one panel and keeps the rest apart', () => {
    const tables = [
      table('byGame', { group: 'mix', groupTitle: '成交构成', title: '按游戏' }),
      table('byBand', { title: '按价位段' }),
      table('byStore', { group: 'mix', groupTitle: '成交构成', title: '按店铺' }),
      table('age', { title: '库龄分布' }),
      table('pl', { title: '损益' }),
      table('settleStatus', { title: '结算状态' }),
      table('byReason', { group: 'reasons', title: '按售后原因' }),
    ]
    const panels = buildPanels(tables)
    expect(panels.map((p) => [p.key, p.title, p.tables.map((t) => t.key), p.width])).toEqual([
      ['group:mix', '成交构成', ['byGame', 'byStore'], 12],
      ['byBand', '按价位段', ['byBand'], 12],
      ['age', '库龄分布', ['age'], 6],
      ['pl', '损益', ['pl'], 8],
      ['settleStatus', '结算状态', ['settleStatus'], 4],
      ['group:reasons', '按售后原因', ['byReason'], 12],
    ])
  })

  it.each([
    [undefined, 'byGame'],
    ['byStore', 'byStore'],
    ['gone', 'byGame'],
  ])('chosen sub-table %j shows %s', (chosen, shown) => {
    const [panel] = buildPanels([table('byGame', { group: 'mix' }), table('byStore', { group: 'mix' })])
    expect(shownTable(panel, chosen).key).toBe(shown)
  })

  it('compares only cards that are not snapshots', () => {
    expect([comparesWithPrevious({ snapshot: true }), comparesWithPrevious({}), comparesWithPrevious({ snapshot: false })]).toEqual([
      false,
      true,
      true,
    ])
  })
})

describe('table sort', () => {
  const rows = [
    { id: '1', name: '乙', amount: '10.00' },
    { id: '2', name: '甲', amount: undefined },
    { id: '3', name: '丙', amount: '30.00' },
    { id: '4', name: '阿', amount: '10.00' },
    { id: '5', name: '丁', amount: '' },
  ]
  const ranked = table('byGame', { rows, defaultSort: 'amount' })
  const names = (list: { name: string }[]) => list.map((r) => r.name).join('')

  it.each([
    ['descending: absent last, ties by name', { key: 'amount', desc: true }, '丙阿乙丁甲'],
    ['ascending: absent first, ties by name still ascending', { key: 'amount', desc: false }, '丁甲阿乙丙'],
  ])('%s', (_name, sort, order) => {
    expect(names(sortRows(ranked, sort))).toBe(order)
  })

  it('keeps the service order for list tables and tables without a sort key', () => {
    const list = table('age', { rows, list: true, defaultSort: 'amount' })
    expect(names(sortRows(list, initialSort(list)))).toBe('乙甲丙阿丁')
    expect(sortable(list, initialSort(list))).toBe(false)
    const plain = table('x', { rows })
    expect(initialSort(plain)).toEqual({ key: null, desc: true })
    expect(sortable(plain, initialSort(plain))).toBe(false)
    expect(sortable(ranked, initialSort(ranked))).toBe(true)
  })

  it('flips the current key and sorts a new key descending', () => {
    expect(nextSort({ key: 'a', desc: true }, 'a')).toEqual({ key: 'a', desc: false })
    expect(nextSort({ key: 'a', desc: false }, 'b')).toEqual({ key: 'b', desc: true })
  })
})
