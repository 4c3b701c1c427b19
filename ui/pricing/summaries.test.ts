import { describe, expect, it } from 'vitest'
import { batchSummaryText, priceRangeText, pricingScopeText, profitFloorText, ruleSummaryText } from './summaries'

describe('pricing summaries', () => {
  it('reads a new rule for one game', () => {
    expect(
      ruleSummaryText({
        gameNames: ['G'],
        runTime: '03:00',
        waitDays: 7,
        basis: 'stocked',
        batchType: 'oldest',
        dailyLimit: 50,
        percent: '5',
        minProfitRate: '10',
      }),
    ).toBe('每天 03:00 对G中入库时间满 7 天的已上架账号按最远批次取最多 50 个，各降 5%，不低于回收价 ×（1 + 10%）')
  })

  it.each([
    [['甲', '乙', '丙', '丁', '戊'], '甲、乙、丙等 5 个游戏中'],
    [['甲', '乙'], '甲、乙中'],
    [[], '所选游戏中'],
  ])('names the games %j', (names, start) => {
    expect(pricingScopeText({ gameNames: names, waitDays: 7 }, '所选游戏').startsWith(start)).toBe(true)
  })

  it('adds tags, the price range and the basis', () => {
    expect(
      pricingScopeText(
        { gameNames: ['G'], tagNames: ['精品', '普通'], minPrice: '10', maxPrice: '', basis: 'renovated', waitDays: '30' },
        '',
      ),
    ).toBe('G中分发标签为 精品、普通、报价 10 ~ 不限 元、翻新时间满 30 天的已上架账号')
    expect([priceRangeText('', ''), priceRangeText('', '50'), profitFloorText('')]).toEqual(['不限', '0 ~ 50', '不低于回收价 ×（1 + 0%）'])
  })

  it('reads a batch without filters and one with owners', () => {
    expect(batchSummaryText({ gameNames: [], waitDays: 7, amount: '' })).toBe(
      '立即对全部游戏中入库时间满 7 天的已上架账号按最远批次各减 ¥—，不低于回收价 ×（1 + 0%），今天已降过的不再降',
    )
    expect(
      batchSummaryText({
        gameNames: ['G'],
        ownerNames: ['张三', '李四'],
        waitDays: 7,
        amount: '2',
        batchType: 'rolling',
        minProfitRate: '5',
      }),
    ).toBe('立即对归属 张三、李四 的G中入库时间满 7 天的已上架账号按滚动批次各减 ¥2，不低于回收价 ×（1 + 5%），今天已降过的不再降')
  })
})
