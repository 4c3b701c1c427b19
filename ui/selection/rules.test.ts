import { afterEach, describe, expect, it } from 'vitest'
import { buyerPrice, entryErrors } from './entryRules'
import { defaultBannerUrl, selectionEntryLink, selectionPageLink } from './links'
import { noticeStats, settingsProblems, settingsToastText, toggleCardAttr } from './settingsValidation'
import type { SelectionSettings } from './types'

const text = (t: string) => ({ type: 'text', text: t })
const para = (...c: unknown[]) => ({ type: 'paragraph', content: c })
const image = { type: 'image', attrs: { src: 'data:image/png;base64,AA' } }

describe('noticeStats', () => {
  it.each([
    [null, { chars: 0, pictures: 0 }],
    [
      { type: 'doc', content: [para(text('😀a'))] },
      { chars: 2, pictures: 0 },
    ],
    [
      { type: 'doc', content: [{ type: 'bulletList', content: [{ type: 'listItem', content: [para(text('一二'))] }] }] },
      { chars: 2, pictures: 0 },
    ],
    [
      { type: 'doc', content: [image, image, image, image, image] },
      { chars: 0, pictures: 5 },
    ],
  ])('%j', (doc, stats) => {
    expect(noticeStats(doc as any)).toEqual(stats)
  })
})

const base = (): SelectionSettings => ({
  code: '',
  enabled: true,
  shopName: '',
  bannerTitle: '',
  bannerSubtitle: '',
  banner: '',
  notice: null,
  contacts: [],
  gameIds: [],
  statuses: ['已上架'],
  soldMode: 'grey',
  priceMode: 'show',
  cardAttrs: {},
})

describe('settings checks', () => {
  it.each([
    [{ statuses: [] }, '展示规则「展示哪些状态」：至少选择一个展示状态', 'display'],
    [
      {
        contacts: [
          { enabled: true, name: '甲', wechat: 'wx', qrCode: '' },
          { enabled: true, name: '乙', wechat: ' ', qrCode: '' },
        ],
      },
      '店铺装修「第2个客服」：请填写微信号',
      'decoration',
    ],
    [{ notice: { type: 'doc', content: [para(text('字'.repeat(1001)))] } }, '店铺装修「公告」：公告最多1000字，当前1001字', 'decoration'],
    [{ shopName: '店'.repeat(21) }, '店铺装修「店铺名称」：店铺名称最多20字', 'decoration'],
  ])('%j', (change, toast, tab) => {
    const problems = settingsProblems({ ...base(), ...(change as any) })
    expect(settingsToastText(problems)).toBe(toast)
    expect(problems[0].tab).toBe(tab)
  })

  it('refuses a fifth card attribute and removes a chosen one', () => {
    expect(toggleCardAttr(['a', 'b', 'c'], 'd')).toEqual(['a', 'b', 'c', 'd'])
    expect(toggleCardAttr(['a', 'b', 'c', 'd'], 'e')).toBeNull()
    expect(toggleCardAttr(['a', 'b'], 'a')).toEqual(['b'])
  })
})

describe('entry rules', () => {
  it.each([
    [{ rate: 0 }, 'rate', '最小 1'],
    [{ rate: 501 }, 'rate', '最大 500'],
    [{ rate: 12.5 }, 'rate', '须为整数'],
    [{ gameIds: ['a'], defaultGameId: 'b' }, 'defaultGameId', '默认游戏须在展示的游戏里'],
    [{ name: '名'.repeat(21) }, 'name', '名称最多20字'],
  ])('%j', (change, field, message) => {
    expect(entryErrors({ name: '抖音', rate: 90, gameIds: [], defaultGameId: '', ...change } as any)[field as 'rate']).toBe(message)
  })

  it.each([
    ['99.50', 100, '100'],
    ['100.00', 90, '90'],
    ['12.50', 150, '19'],
    ['100', 1, '1'],
  ])('prices %s at %i %%', (quote, rate, price) => {
    expect(buyerPrice(quote, rate)).toBe(price)
  })
})

describe('links', () => {
  afterEach(() => {
    delete (globalThis as any).__ORV_SELECTION_ORIGIN__
  })
  it('builds the page, entry and banner addresses from the configured origin', () => {
    expect(selectionPageLink('ABC')).toBe('https://orvane.example.com/s/ABC')
    ;(globalThis as any).__ORV_SELECTION_ORIGIN__ = 'https://xuan.example.net/'
    expect(selectionEntryLink('ABC', 'K8')).toBe('https://xuan.example.net/s/ABC/K8')
    expect(defaultBannerUrl()).toBe('https://xuan.example.net/selection/banner.webp')
  })
})
