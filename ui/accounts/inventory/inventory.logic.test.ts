import { describe, expect, it } from 'vitest'
import {
  chooseTab,
  decodeStatuses,
  encodeStatuses,
  fallbackTab,
  filterStorageKey,
  parseStoredFilters,
  readTabFilters,
  shownTabs,
  syncWithAddress,
} from './tabs'
import { fromBarState, parseRange, smartSuggestions, toBarState, type SuggestItem } from './filterSchema'
import { addView, moveView, sameFilters, viewMatches, viewNameError, type AccountView } from './views.logic'
import { columnOptions, hiddenFor, hiddenStorageKey, parseHidden, visibleKeys } from './columns'
import { buildBatchRequest, readBatchOutcome } from './batch.logic'

const ALL = '待上架,已上架,出售中,已售出,售后中,问题号,作废号'.split(',')

describe('statuses codec', () => {
  it.each([
    ['all', ALL],
    ['none', []],
    ['', ['待上架', '已上架', '出售中']],
    [undefined, ['待上架', '已上架', '出售中']],
    ['已售出,待上架,胡说', ['待上架', '已售出']],
  ])('reads %j', (text, list) => expect(decodeStatuses(text as string)).toEqual(list))

  it.each([
    [ALL, 'all'],
    [[], 'none'],
    [['作废号', '待上架'], '待上架,作废号'],
  ])('writes %j as %s', (list, text) => expect(encodeStatuses(list)).toBe(text))
})

describe('a tab reading its stored filters', () => {
  it.each([
    ['stock default asks for its two statuses', {}, 'manage', { statuses: '待上架,已上架' }],
    ['recovery default asks for all and the recovery view', {}, 'recovery', { statuses: 'all', view: 'recovery', sortBy: 'acquiredAt' }],
    ["a stored 出售中 reads as the stock tab's two", { statuses: '出售中' }, 'manage', { statuses: '待上架,已上架' }],
    ['one status of the tab stays as it is', { status: '已上架' }, 'manage', { status: '已上架' }],
    ["one status outside the tab becomes the tab's statuses", { status: '已售出' }, 'manage', { statuses: '待上架,已上架' }],
    [
      'settlement kept only on the recovery tab',
      { recoverySettleStatus: '待结算', view: 'x', afterSale: '1' },
      'manage',
      { statuses: '待上架,已上架' },
    ],
    ['order tabs drop statuses', { statuses: 'all', status: '已售出', q: 'x' }, 'sales', { q: 'x' }],
    [
      'a chosen sort wins',
      { sortBy: 'number', statuses: '问题号' },
      'recovery',
      { sortBy: 'number', statuses: '问题号', view: 'recovery' },
    ],
  ])('%s', (_name, stored, tab, expected) => expect(readTabFilters(stored as never, tab as never)).toEqual(expected))
})

describe('tab choice and the address', () => {
  it.each([
    [{ statuses: '已售出' }, 'recovery'],
    [{ status: '待上架', accountStatus: '正常' }, 'manage'],
    [{ accountStatus: '问题号' }, 'recovery'],
    [{ q: 'a1' }, 'manage'],
    [{ statuses: '待上架,已上架' }, 'manage'],
  ])('%j chooses %s', (filters, tab) => expect(chooseTab(filters)).toBe(tab))

  it('adopts link filters and leaves only tab and accountId in the address', () => {
    expect(syncWithAddress({ statuses: '已售出' })).toEqual({
      tab: 'recovery',
      adopted: { statuses: '已售出' },
      replaceQuery: { tab: 'recovery' },
    })
    // an explicit tab wins over the choice
    expect(syncWithAddress({ tab: 'manage', accountStatus: '问题号', accountId: 'a1', junk: 'x' })).toEqual({
      tab: 'manage',
      adopted: { accountStatus: '问题号' },
      replaceQuery: { tab: 'manage', accountId: 'a1' },
    })
    expect(syncWithAddress({ tab: 'recovery', 'attribute.lv_1': '3', 'attribute.bad key': '1' }).adopted).toEqual({ 'attribute.lv_1': '3' })
    expect(syncWithAddress({ tab: 'recovery' }).replaceQuery).toBeNull()
    expect(syncWithAddress({ tab: 'bogus' }).replaceQuery).toEqual({ tab: 'manage' })
  })

  it('shows tabs by permission and falls back to manage', () => {
    const shown = shownTabs((k) => k === 'account.recovery-view')
    expect(shown.map((t) => t.key)).toEqual(['recovery', 'manage'])
    expect(fallbackTab('sales', shown)).toBe('manage')
  })

  it('keeps filters per user and tab, stock tab without suffix', () => {
    const id = { workspace: 'tenant', tenantId: 't1', userId: 'u1', actorId: 'a1', username: 'n' }
    expect(filterStorageKey(id, 'manage')).toBe('account-filters:tenant:t1:u1')
    expect(filterStorageKey({ ...id, userId: '' }, 'recovery')).toBe('account-filters:tenant:t1:a1:recovery')
    expect(parseStoredFilters('[1]')).toEqual({})
    expect(parseStoredFilters('{"a":1,"b":"","c":null}')).toEqual({ a: '1' })
  })
})

describe('flat map and filter-bar state', () => {
  const flat = { gameId: 'g1', accountType: 't1', serverId: 's1', status: '待上架', 'attribute.a1': 'o1', 'attributeMin.a2': '3', q: 'x' }

  it('nests attribute keys and keeps status out of the bar', () => {
    expect(toBarState(flat)).toEqual({
      gameId: 'g1',
      accountType: 't1',
      serverId: 's1',
      attribute: { a1: 'o1' },
      attributeMin: { a2: '3' },
      q: 'x',
    })
  })

  it('writes the bar back, keeping status', () => {
    const { q: _q, ...rest } = flat
    expect(fromBarState({ ...toBarState(flat), q: '' }, flat)).toEqual(rest)
  })

  it('a game change drops an unchanged type and server and every attribute', () => {
    const state = { ...toBarState(flat), gameId: 'g2' }
    expect(fromBarState(state, flat)).toEqual({ gameId: 'g2', status: '待上架', q: 'x' })
    // a type chosen with the new game stays
    expect(fromBarState({ ...state, accountType: 't9' }, flat)).toEqual({ gameId: 'g2', accountType: 't9', status: '待上架', q: 'x' })
  })
})

describe('smart box', () => {
  it.each([
    ['100-500', { from: 100, to: 500 }],
    ['100 ～ 500.5', { from: 100, to: 500.5 }],
    ['300+', { from: 300 }],
    ['到200', { to: 200 }],
    ['50至', { from: 50 }],
    ['500-100', null],
    ['-', null],
    ['abc', null],
  ])('range of %s', (text, r) => expect(parseRange(text)).toEqual(r))

  const items: SuggestItem[] = [
    { key: 'q', label: '搜索', fields: ['q'], schema: { type: 'input', fixed: true }, options: [] },
    {
      key: 'gameId,accountType',
      label: '游戏',
      fields: ['gameId', 'accountType'],
      schema: { type: 'cascader' },
      options: Array.from({ length: 7 }, (_, i) => ({
        label: `游戏${i}`,
        field: 'gameId',
        value: `g${i}`,
        children: [
          { label: '安卓官服', field: 'accountType', value: 'a' },
          { label: '苹果', field: 'accountType', value: 'i' },
        ],
      })),
    },
    { key: 'minPrice,maxPrice', label: '报价', fields: ['minPrice', 'maxPrice'], schema: { type: 'number-range' }, options: [] },
    { key: 'minCost,maxCost', label: '回收价', fields: ['minCost', 'maxCost'], schema: { type: 'number-range' }, options: [] },
    {
      key: 'realNameStatus',
      label: '实名状态',
      fields: ['realNameStatus'],
      schema: { type: 'select' },
      options: [{ label: '可二次', value: '可二次' }],
    },
  ]

  it('offers ranges for every number range, then the keyword last', () => {
    const s = smartSuggestions(' 100-500 ', items)
    expect(s.map((x) => x.label)).toEqual(['报价 100 ~ 500', '回收价 100 ~ 500', '编号、手机号、UID、账号、标题含「100-500」'])
    expect(s[0].values).toEqual({ minPrice: 100, maxPrice: 500 })
    expect(smartSuggestions('500-100', items).map((x) => x.group)).toEqual(['搜索'])
    expect(smartSuggestions('300+', items)[0].label).toBe('报价 ≥ 300')
  })

  it('takes at most five cascader paths and options by label', () => {
    const s = smartSuggestions('安卓', items)
    expect(s.filter((x) => x.group === '游戏')).toHaveLength(5)
    expect(s[0]).toMatchObject({ label: '游戏0 / 安卓官服', values: { gameId: 'g0', accountType: 'a' } })
    expect(s[s.length - 1].group).toBe('搜索')
    expect(smartSuggestions('二次', items)[0]).toMatchObject({ group: '实名状态', values: { realNameStatus: '可二次' } })
  })
})

describe('saved views', () => {
  const v = (id: string, tab: string, name = id, filters: Record<string, string> = {}, columns?: string[]): AccountView => ({
    id,
    name,
    tab,
    filters,
    ...(columns ? { columns } : {}),
  })

  it('equality ignores the sort and column order', () => {
    expect(sameFilters({ a: '1', sortBy: 'x', b: '2' }, { b: '2', a: '1', sortOrder: 'asc' })).toBe(true)
    expect(sameFilters({ a: '1' }, { a: '2' })).toBe(false)
    expect(viewMatches(v('1', 'manage', 'n', { a: '1' }, ['x', 'y']), { a: '1' }, ['y', 'x'])).toBe(true)
    expect(viewMatches(v('1', 'manage', 'n', { a: '1' }, ['x']), { a: '1' }, ['x', 'y'])).toBe(false)
    expect(viewMatches(v('1', 'manage', 'n', { a: '1' }), { a: '1' }, ['anything'])).toBe(true)
  })

  it('adding a same-named view of the tab replaces it in place', () => {
    const list = [v('1', 'manage', 'A', { a: '1' }), v('2', 'recovery', 'A'), v('3', 'manage', 'B')]
    const r = addView(list, 'manage', 'A', { a: '9' }, undefined, 'new')
    expect(r.id).toBe('1')
    expect(r.views.map((x) => [x.id, x.filters])).toEqual([
      ['1', { a: '9' }],
      ['2', {}],
      ['3', {}],
    ])
    expect(addView(list, 'recovery', 'B', {}, ['c'], 'new').views[3]).toEqual(v('new', 'recovery', 'B', {}, ['c']))
  })

  it("moving within a tab never moves other tabs' views", () => {
    const list = [v('r1', 'recovery'), v('m1', 'manage'), v('r2', 'recovery'), v('m2', 'manage'), v('r3', 'recovery')]
    expect(moveView(list, 'recovery', 2, 0).map((x) => x.id)).toEqual(['r3', 'm1', 'r1', 'm2', 'r2'])
    expect(moveView(list, 'manage', 0, 1).map((x) => x.id)).toEqual(['r1', 'm2', 'r2', 'm1', 'r3'])
  })

  it.each([
    ['  ', 'save', [], '请填写名称'],
    ['一二三四五六七八九十一二三四五六七八九十一', 'save', [], '最多 20 个字'],
    ['A', 'rename', ['A'], '已有同名的常用筛选'],
    ['A', 'save', ['A'], null],
  ])('name %j in %s mode', (name, mode, taken, error) => expect(viewNameError(name, mode as never, taken)).toBe(error))
})

describe('columns', () => {
  it('offers recovery columns only on the recovery tab and cost columns only with the key', () => {
    const manage = columnOptions('manage', false).map((c) => c.key)
    expect(manage).not.toContain('recovery')
    expect(manage).not.toContain('costPrice')
    expect(manage).not.toContain('number')
    expect(columnOptions('recovery', true).map((c) => c.key)).toEqual(
      expect.arrayContaining(['recoveryPaid', 'costPrice', 'expectedProfit']),
    )
    expect(visibleKeys('manage', true, ['recovery', 'phone', 'number'])).not.toContain('phone')
    expect(visibleKeys('manage', true, ['number'])).toContain('number')
  })

  it('stores hidden keys per user and tab', () => {
    expect(hiddenStorageKey({ actorId: 'a1' }, 'manage')).toBe('inventory-columns-v4-hidden:a1:manage-v3')
    expect(hiddenStorageKey({ username: 'n' }, 'recovery')).toBe('inventory-columns-v4-hidden:n:recovery-orders')
    expect(parseHidden('{"x":1}')).toEqual([])
    const hidden = hiddenFor(
      'manage',
      false,
      ['recoveryPaid'],
      visibleKeys('manage', false, []).filter((k) => k !== 'phone'),
    )
    expect(hidden).toEqual(['recoveryPaid', 'phone'])
  })
})

describe('batch request', () => {
  const accounts = [
    { id: 'a', number: 'A1', version: 3 },
    { id: 'b', number: 'A2', version: 1 },
  ]
  it.each([
    [
      'price on selection',
      'price',
      'selected',
      { priceMode: 'percent', priceValue: ' -5 ' },
      {
        items: [
          { id: 'a', version: 3 },
          { id: 'b', version: 1 },
        ],
        priceChange: { mode: 'percent', value: '-5' },
      },
    ],
    [
      'price by tag',
      'price',
      'tag',
      { priceMode: 'add', priceValue: '5', distributionTagIds: ['t'] },
      { distributionTagIds: ['t'], priceChange: { mode: 'add', value: '5' } },
    ],
    [
      'replace tags with none',
      'tags',
      'selected',
      { tagMode: 'set', tagIds: [] },
      {
        items: [
          { id: 'a', version: 3 },
          { id: 'b', version: 1 },
        ],
        tagIds: [],
        tagMode: 'set',
      },
    ],
    [
      'clear distribution tag',
      'edit',
      'selected',
      { distributionTagId: '__clear' },
      {
        items: [
          { id: 'a', version: 3 },
          { id: 'b', version: 1 },
        ],
        distributionTagId: '',
      },
    ],
  ])('%s', (_n, mode, scope, values, body) => expect(buildBatchRequest(mode as never, scope as never, accounts, values)).toEqual({ body }))

  it('refuses what cannot be sent', () => {
    expect(buildBatchRequest('price', 'tag', [], { priceMode: 'set', priceValue: '1' })).toEqual({ error: '请选择分发标签' })
    expect(buildBatchRequest('tags', 'selected', accounts, { tagMode: 'add', tagIds: [] })).toEqual({ error: '请选择账号标签' })
  })

  it('reads the outcome', () => {
    expect(
      readBatchOutcome(
        [
          { id: 'a', success: true },
          { id: 'b', success: false, reason: '账号已被他人修改，请刷新后重试' },
        ],
        accounts,
      ),
    ).toEqual({
      succeeded: 1,
      failed: [{ label: 'A2', reason: '账号已被他人修改，请刷新后重试' }],
      summary: '成功 1 个，失败 1 个',
    })
    expect(readBatchOutcome([], []).summary).toBe('所选分发标签下没有可改价的账号')
  })
})
