import { describe, expect, it } from 'vitest'
import { shareText, storeShares } from './storeShares'

const stores = [
  { id: 's1', name: '甲店' },
  { id: 's2', name: '乙店' },
  { id: 'selection', name: '选号页' },
]

describe('store shares', () => {
  it.each([
    [
      'largest first, equal amounts in the service order',
      { s1: '100.00', s2: '300.00', selection: '100.00' },
      [
        ['s2', 300, '60.0%'],
        ['s1', 100, '20.0%'],
        ['selection', 100, '20.0%'],
      ],
    ],
    [
      'a zero sum gives 0 % and absent amounts count as 0',
      {},
      [
        ['s1', 0, '0.0%'],
        ['s2', 0, '0.0%'],
        ['selection', 0, '0.0%'],
      ],
    ],
    [
      'a share with one decimal',
      { s1: '1.00', s2: '2.00' },
      [
        ['s2', 2, '66.7%'],
        ['s1', 1, '33.3%'],
        ['selection', 0, '0.0%'],
      ],
    ],
  ])('%s', (_name, storeSales, expected) => {
    const lines = storeShares({ stores, total: { key: 'total', label: '合计', storeSales } })
    expect(lines.map((l) => [l.id, l.amount, shareText(l.share)])).toEqual(expected)
  })

  it('is empty without an answer', () => {
    expect(storeShares(null)).toEqual([])
  })
})
