import { describe, expect, it } from 'vitest'
import { validateBatch, validateRule } from './pricingRules'
import { newBatch, newRule } from './types'

describe('rule dialog checks', () => {
  it.each([
    [{ gameIds: [] }, 'gameIds', '请选择游戏'],
    [{ percent: '100' }, 'percent', '须在 1% 到 99% 之间'],
    [{ percent: '0.5' }, 'percent', '须在 1% 到 99% 之间'],
    [{ percent: '5.123' }, 'percent', '须为百分比，最多两位小数'],
    [{ runTime: '3:00' }, 'runTime', '格式为 HH:MM'],
    [{ runTime: '24:00' }, 'runTime', '格式为 HH:MM'],
    [{ minPrice: '100', maxPrice: '50' }, 'maxPrice', '最小金额不能大于最大金额'],
    [{ minPrice: '1.234' }, 'minPrice', '须为金额，最多两位小数'],
    [{ waitDays: 2 }, 'waitDays', '不得低于 3 天'],
    [{ waitDays: 366 }, 'waitDays', '最大 365'],
    [{ dailyLimit: 0 }, 'dailyLimit', '最小 1'],
    [{ dailyLimit: '1.5' }, 'dailyLimit', '须为整数'],
    [{ minProfitRate: 'x' }, 'minProfitRate', '须为百分比，最多两位小数'],
  ])('%j', (change, field, message) => {
    expect(validateRule({ ...newRule(), gameIds: ['g'], ...change } as any)[field]).toBe(message)
  })

  it('accepts 99.99 % and an open maximum', () => {
    expect(validateRule({ ...newRule(), gameIds: ['g'], percent: '99.99', minPrice: '100', maxPrice: '' })).toEqual({})
  })
})

describe('batch dialog checks', () => {
  it.each([
    ['', '须为金额，最多两位小数'],
    ['0', '须大于 0'],
    ['0.00', '须大于 0'],
    ['0.5', undefined],
  ])('amount %j', (amount, message) => {
    expect(validateBatch({ ...newBatch(), amount }).amount).toBe(message)
  })
})
