import { describe, expect, it } from 'vitest'
import { barShares, nextSort, overviewCellText, rankTone, shareText, sortOverviewRows, type OverviewRow } from './overviewTable'

const rows: OverviewRow[] = [
  { id: 'a', name: '张三', sales: 5 },
  { id: 'b', name: '李四', sales: 5 },
  { id: 'c', name: '王五', sales: '' },
  { id: 'd', name: '阿明', sales: 9 },
  { id: 'e', name: '赵六', sales: null },
  { id: 'f', name: '陈七', sales: 1 },
]
const names = (list: OverviewRow[]) => list.map((r) => r.name)

describe('overview table order', () => {
  it('sorts by value, ties by zh-CN name ascending in both directions, rows without value last when descending', () => {
    // zh-CN collation orders by pinyin: 阿 (a) < 陈 (chen) < 李 (li) < 王 (wang) < 张 (zhang) < 赵 (zhao)
    expect(names(sortOverviewRows(rows, { key: 'sales', direction: 'desc' }))).toEqual(['阿明', '李四', '张三', '陈七', '王五', '赵六'])
    expect(names(sortOverviewRows(rows, { key: 'sales', direction: 'asc' }))).toEqual(['王五', '赵六', '陈七', '李四', '张三', '阿明'])
  })

  it('flips the current key and sorts a new key descending', () => {
    expect(nextSort({ key: 'sales', direction: 'desc' }, 'sales')).toEqual({ key: 'sales', direction: 'asc' })
    expect(nextSort({ key: 'sales', direction: 'asc' }, 'sales')).toEqual({ key: 'sales', direction: 'desc' })
    expect(nextSort({ key: 'sales', direction: 'asc' }, 'amount')).toEqual({ key: 'amount', direction: 'desc' })
  })
})

describe('share bars, cells and ranks', () => {
  it('shares the positive total; zeros and negatives give empty bars and 0.0%', () => {
    const s = barShares(
      [
        { id: 'x', name: 'x', v: '30.00' },
        { id: 'y', name: 'y', v: '10.00' },
        { id: 'z', name: 'z', v: '-5.00' },
        { id: 'w', name: 'w', v: '' },
      ],
      'v',
    )
    expect([...s.values()]).toEqual([0.75, 0.25, 0, 0])
    const none = barShares(
      [
        { id: 'x', name: 'x', v: 0 },
        { id: 'y', name: 'y', v: -3 },
      ],
      'v',
    )
    expect([...none.values()].map(shareText)).toEqual(['0.0%', '0.0%'])
    expect(shareText(1 / 3)).toBe('33.3%')
  })

  it.each([
    [4.25, 'days', '4.3 天'],
    [null, 'days', '—'],
    ['99.5', 'money', '¥99.50'],
    [1200, 'count', '1,200'],
  ] as const)('cell %j of kind %s reads %s', (value, kind, text) => {
    expect(overviewCellText(value, kind)).toBe(text)
  })

  it('tones the first three ranks yellow, grey and orange', () => {
    expect([1, 2, 3, 4].map(rankTone)).toEqual(['yellow', 'grey', 'orange', undefined])
  })
})
