import { describe, expect, it } from 'vitest'
import {
  availableColumns,
  columnMenuLabel,
  headerRuns,
  readHidden,
  REPORT_COLUMNS,
  runStarts,
  toggleHidden,
  visibleColumns,
} from './reportColumns'

const keys = (list: { key: string }[]) => list.map((c) => c.key)

describe('report columns', () => {
  it.each([
    [true, 20, ['recoveryCount', 'recoveryCost', 'avgRecoveryCost', 'salesCount']],
    [
      false,
      9,
      [
        'recoveryCount',
        'salesCount',
        'salesAmount',
        'avgSale',
        'refundAmount',
        'refundCount',
        'compensationAmount',
        'stockCount',
        'inTransitCount',
      ],
    ],
  ])('with account.cost %s offers %i columns', (canCost, count, start) => {
    const list = keys(availableColumns(canCost))
    expect(list).toHaveLength(count)
    expect(list.slice(0, start.length)).toEqual(start)
  })

  it('keeps every group in table order with its colour', () => {
    const runs = headerRuns(REPORT_COLUMNS)
    expect(runs.map((r) => [r.group.label, r.group.color, r.span])).toEqual([
      ['回收', 'stat-recovery', 3],
      ['销售', 'stat-sales', 3],
      ['利润', 'stat-profit', 7],
      ['退款', 'stat-refund', 3],
      ['库存', 'stat-stock', 4],
    ])
  })

  it.each([
    ['every refund column hidden', ['refundAmount', 'refundCount', 'compensationAmount'], ['回收3', '销售3', '利润7', '库存4']],
    ['a middle column of a group hidden', ['salesAmount'], ['回收3', '销售2', '利润7', '退款3', '库存4']],
    ['the only visible column of a group between others', ['salesCount', 'avgSale'], ['回收3', '销售1', '利润7', '退款3', '库存4']],
  ])('header runs with %s', (_name, hidden, runs) => {
    const visible = visibleColumns(availableColumns(true), hidden)
    expect(headerRuns(visible).map((r) => `${r.group.label}${r.span}`)).toEqual(runs)
    expect(headerRuns(visible).reduce((a, r) => a + r.span, 0)).toBe(visible.length)
  })

  it('marks the first column of each run and labels the menu', () => {
    const visible = visibleColumns(availableColumns(true), ['recoveryCount', 'salesCount'])
    expect([...runStarts(visible)]).toEqual(['recoveryCost', 'salesAmount', 'grossProfit', 'refundAmount', 'stockCount'])
    expect(columnMenuLabel(REPORT_COLUMNS[13])).toBe('退款 · 退款金额')
  })

  it('ticks and unticks into the hidden list', () => {
    expect(toggleHidden(['a'], 'b', false)).toEqual(['a', 'b'])
    expect(toggleHidden(['a', 'b'], 'a', true)).toEqual(['b'])
    expect(toggleHidden(['a'], 'a', false)).toEqual(['a'])
    expect([readHidden(null), readHidden('x'), readHidden(['a', 3, 'b'])]).toEqual([[], [], ['a', 'b']])
  })
})
