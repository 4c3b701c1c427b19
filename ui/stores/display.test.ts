import { describe, expect, it } from 'vitest'
import {
  connectionDisplay,
  groupStores,
  identityWord,
  needsLogin,
  nextRange,
  nextWindow,
  pricingText,
  storeMessageName,
  storePickerName,
  storeTitle,
  DEFAULT_DISTRIBUTION,
} from './display'

const store = { storeName: '', notes: '', channelName: '螃蟹', externalUserId: '' }

describe('store names', () => {
  it('falls back in each list’s order', () => {
    const cases: Array<[Partial<typeof store>, string, string, string]> = [
      [{ storeName: '一店', notes: '备注', externalUserId: 'PX1' }, '一店', '一店', '备注'],
      [{ storeName: '  ', notes: '备注', externalUserId: 'PX1' }, '备注', '备注', '备注'],
      [{ externalUserId: 'PX1' }, '螃蟹', 'PX1', '螃蟹'],
      [{}, '螃蟹', '螃蟹', '螃蟹'],
    ]
    for (const [s, title, picker, message] of cases) {
      const x = { ...store, ...s }
      expect([storeTitle(x), storePickerName(x), storeMessageName(x)]).toEqual([title, picker, message])
    }
    expect([
      identityWord('personal'),
      identityWord('merchant'),
      identityWord('merchant', 'picker'),
      identityWord('personal', 'picker'),
    ]).toEqual(['个人', '商家', '企业', '个人'])
  })
})

describe('connection display', () => {
  it('shows a switched-off platform before everything else', () => {
    const cases: Array<[boolean, boolean, any, string, string, boolean]> = [
      [true, false, 'verified', '已停用 · 平台已停用', 'grey', false],
      [false, true, 'verified', '已停用', 'grey', false],
      [true, true, 'verified', '已登录', 'green', false],
      [true, true, 'connecting', '登录中', 'purple', false],
      [true, true, 'unverified', '未登录', 'yellow', true],
      [true, true, 'expired', '登录已失效', 'pink', true],
    ]
    for (const [enabled, channelEnabled, connectionStatus, text, tone, login] of cases) {
      const s = { enabled, channelEnabled, connectionStatus }
      expect([connectionDisplay(s), needsLogin(s)]).toEqual([{ text, tone }, login])
    }
  })
})

describe('pricing text', () => {
  it('shows the ratio, a signed non-zero markup and the renovation', () => {
    expect(pricingText(undefined)).toBe('未设置分发')
    expect(pricingText({ ...DEFAULT_DISTRIBUTION, markup: '0.00' })).toBe('报价 ×100%')
    expect(pricingText({ ...DEFAULT_DISTRIBUTION, ratio: 90, markup: '-5.00' })).toBe('报价 ×90% -5.00')
    expect(pricingText({ ...DEFAULT_DISTRIBUTION, markup: '12.5', renovateEnabled: true, renovateAfterDays: 3 })).toBe(
      '报价 ×100% +12.5 每 3 天翻新',
    )
  })
})

describe('new windows and ranges', () => {
  it('follow the previous one', () => {
    expect(nextWindow({ end: '22:00' })).toEqual({ start: '22:00', end: '23:00' })
    expect(nextWindow({ end: '23:30' })).toEqual({ start: '00:00', end: '23:00' })
    expect(nextWindow({ end: '23:00' })).toEqual({ start: '00:00', end: '23:00' })
    expect(nextRange(undefined)).toEqual({ min: '0', max: '', ratio: 100, markup: '0' })
    expect(nextRange({ max: '200' })).toEqual({ min: '200', max: '', ratio: 100, markup: '0' })
  })
})

describe('groups', () => {
  it('keeps the enabled platforms’ order and appends unknown platforms', () => {
    const platforms = [
      { code: 'pangxie', name: '螃蟹', enabled: true },
      { code: 'panzhi', name: '盼之', enabled: false },
      { code: 'other', name: '其他', enabled: true },
    ]
    const stores = [
      { id: '1', channelCode: 'panzhi', channelName: '盼之' },
      { id: '2', channelCode: 'pangxie', channelName: '螃蟹' },
      { id: '3', channelCode: 'x', channelName: 'X 平台' },
    ]
    expect(groupStores(platforms, stores).map((g) => [g.code, g.items.map((s) => s.id)])).toEqual([
      ['pangxie', ['2']],
      ['panzhi', ['1']],
      ['x', ['3']],
    ])
  })
})
