import { describe, expect, it } from 'vitest'
import {
  changeContent,
  changeKindLabel,
  changeStatus,
  checkPanzhiId,
  configLine,
  configsText,
  controlLabel,
  directoryLine,
  directoryQuery,
  matchFill,
  orderChanges,
  pendingSelection,
  pendingTotal,
  pickerEmpty,
  pickerNote,
  safeWebUrl,
  serverTree,
  shouldPoll,
  syncAccountBadge,
  syncAccountBody,
  syncAccountCaption,
  syncAccountForm,
  syncAccountPlaceholders,
  type ServerTreeNode,
} from './rules'

describe('sync accounts', () => {
  it.each([
    [true, 'verified', '已登录', 'green'],
    [true, 'expired', '登录已失效', 'orange'],
    [true, 'unverified', '未登录', 'yellow'],
    [true, 'connecting', '未登录', 'yellow'],
    [false, 'verified', '已停用', 'grey'],
  ])('badge of enabled=%s %s is %s', (enabled, connectionStatus, text, tone) => {
    expect(syncAccountBadge({ enabled, connectionStatus })).toEqual({ text, tone })
  })

  it('names the account by platform id, masked name, notes, in that order', () => {
    expect(syncAccountCaption({ externalUserId: 'u1', loginAccountMasked: 'abc****yz', notes: 'n' })).toBe('u1')
    expect(syncAccountCaption({ externalUserId: '', loginAccountMasked: 'abc****yz', notes: 'n' })).toBe('abc****yz')
    expect(syncAccountCaption({ externalUserId: '', loginAccountMasked: '', notes: 'n' })).toBe('n')
    expect(syncAccountCaption({ externalUserId: '', loginAccountMasked: '', notes: '' })).toBe('已设置')
  })

  it('builds the body: empty name and password stay out, the type only for 螃蟹', () => {
    const form = { ...syncAccountForm({ accountType: 'personal', notes: ' 备注 ' }), loginAccount: '  ', password: '' }
    expect(syncAccountBody('pangxie', form)).toEqual({ accountType: 'personal', notes: '备注' })
    expect(syncAccountBody('panzhi', { ...form, loginAccount: ' me ', password: ' p w ' })).toEqual({
      notes: '备注',
      loginAccount: 'me',
      password: ' p w ',
    })
  })

  it('opens with the saved type and notes, never the saved name or password', () => {
    expect(syncAccountForm(null)).toEqual({ accountType: 'merchant', loginAccount: '', password: '', notes: '' })
    expect(syncAccountForm({ accountType: 'personal', notes: 'x' })).toMatchObject({ accountType: 'personal', loginAccount: '' })
    expect(syncAccountPlaceholders({ loginAccountMasked: 'abc****yz', credentialBound: true })).toEqual({
      loginAccount: '已保存 abc****yz，留空不修改',
      password: '已保存，留空不修改',
    })
    expect(syncAccountPlaceholders(null)).toEqual({ loginAccount: '选填，用于掉线自动重登', password: '选填，加密保存' })
  })

  it.each([
    ['https://a.example/t.xlsx', 'https://a.example/t.xlsx'],
    ['HTTP://a.example', 'HTTP://a.example'],
    ['javascript:alert(1)', ''],
    [' data:text/html,x', ''],
    ['', ''],
  ])('shows %s as %s', (url, shown) => {
    expect(safeWebUrl(url)).toBe(shown)
  })
})

describe('directory lines', () => {
  const at = '2026-03-01T02:03:04Z'
  it('says syncing, synced or never synced, then the counts', () => {
    const counts = { enabled: 2, adapted: 1 }
    expect(directoryLine({ syncing: true, sync: { pangxie: { count: 3, opened: 1, checkedAt: at } }, counts })).toBe(
      '正在同步 · 待适配 2 个 · 已适配 1 个',
    )
    expect(directoryLine({ syncing: false, sync: { pangxie: { count: 300, opened: 120, checkedAt: at } } })).toMatch(
      /^同步于 .+ · 共 300 个，商家已开通 120 个$/,
    )
    expect(directoryLine({ syncing: false, sync: { pangxie: { count: 0, opened: 0, checkedAt: at } } })).toMatch(/共 0 个/)
    expect(directoryLine({ syncing: false, sync: { pangxie: {} }, counts })).toBe('尚未同步 · 待适配 2 个 · 已适配 1 个')
  })

  it('sums pending changes over games and platforms for the configuration line', () => {
    const items = [
      { gameId: 'a', gameName: 'A', platforms: { pangxie: { pending: 2 }, panzhi: { pending: 1 } } },
      { gameId: 'b', gameName: 'B', platforms: { pangxie: { pending: 0 } } },
      { gameId: 'c', gameName: 'C', platforms: {} },
    ]
    expect(pendingTotal(items)).toBe(3)
    const list = (extra: object) => ({ items: items as never, syncing: false, ...extra })
    expect(configLine(list({}))).toBe('配置快照：尚未同步 · 已启用游戏 3 个')
    expect(configLine(list({ syncing: true, sync: { checkedAt: at, games: 4 } }))).toBe('配置快照：正在同步 · 已启用游戏 3 个')
    expect(configLine(list({ sync: { checkedAt: at, games: 4, failed: 1 } }))).toMatch(
      /^配置快照：同步于 .+ · 4 个游戏平台，失败 1 个 · 已启用游戏 3 个$/,
    )
    expect(configLine(list({ sync: { checkedAt: at, games: 4, failed: 0 } }))).not.toContain('失败')
  })

  it('names readiness configs by platform and method', () => {
    expect(configsText(['pangxie:import', 'pangxie:single', 'panzhi:single'])).toBe('螃蟹导入、螃蟹发布、盼之发布')
    expect(configsText([])).toBe('')
  })

  it('sends a trimmed keyword and leaves empty filters out', () => {
    expect(directoryQuery({ keyword: '  原神 ', status: 'enabled', opened: '' }, 2, 20)).toEqual({
      page: 2,
      pageSize: 20,
      keyword: '原神',
      status: 'enabled',
    })
    expect(directoryQuery({ keyword: '   ', batchImport: '1' }, 1, 20)).toEqual({ page: 1, pageSize: 20, batchImport: '1' })
  })

  it.each([
    [true, { syncing: true }, true],
    [false, { syncing: true }, false],
    [true, { syncing: false }, false],
    [true, null, false],
  ])('polls when open=%s and the answer is %j: %s', (open, answer, poll) => {
    expect(shouldPoll(open, answer)).toBe(poll)
  })
})

describe('enabling and the picker', () => {
  it.each([
    [' 123 ', '123', ''],
    ['', '', ''],
    ['12a', '12a', '盼之游戏 ID 只能是数字'],
    ['１２', '１２', '盼之游戏 ID 只能是数字'],
  ])('盼之 id %j', (text, value, error) => {
    expect(checkPanzhiId(text)).toEqual({ value, error })
  })

  it('fills the first exact match only when enabling', () => {
    const exact = [
      { id: '77', name: '原神', exact: true },
      { id: '78', name: '原神2', exact: false },
    ]
    const near = [{ id: '78', name: '原神2', exact: false }]
    expect(matchFill('enable', '', exact)).toBe('77')
    expect(matchFill('enable', '5', near)).toBe('5')
    expect(matchFill('panzhi', '5', exact)).toBe('5')
  })

  it('words the picker by whether a keyword was typed', () => {
    expect(pickerNote('', 12)).toBe('螃蟹目录还有 12 个未启用游戏，创建后自动带上名称、图标和平台关联')
    expect(pickerNote(' 原 ', 3)).toBe('找到 3 个，创建后自动带上名称、图标和平台关联')
    expect(pickerEmpty('')).toBe('还没有同步的游戏目录，请先在「螃蟹游戏」同步')
    expect(pickerEmpty('x')).toBe('没有匹配的未启用游戏')
  })
})

describe('configuration changes', () => {
  it('labels kinds, statuses and controls, unknown words as they come', () => {
    expect(changeKindLabel('server-id-changed')).toBe('区服平台 ID 变化')
    expect(changeKindLabel('constructor')).toBe('constructor')
    expect(changeStatus('auto')).toEqual({ text: '已自动入库', tone: 'blue' })
    expect(changeStatus('odd').text).toBe('odd')
    expect(controlLabel('multi')).toBe('多选')
    expect(controlLabel('slider')).toBe('slider')
  })

  it.each([
    ['a', 'b', 'a → b'],
    ['', 'b', 'b'],
    ['a', '', 'a'],
    ['', '', ''],
  ])('content of %j → %j', (before, after, text) => {
    expect(changeContent({ before, after })).toBe(text)
  })

  it('orders pending first, newest first within each part, and sends only pending ids', () => {
    const changes = [
      { id: '1', status: 'applied' },
      { id: '2', status: 'pending' },
      { id: '3', status: 'auto' },
      { id: '4', status: 'pending' },
    ]
    expect(orderChanges(changes).map((c) => c.id)).toEqual(['4', '2', '3', '1'])
    expect(pendingSelection(changes, new Set(['1', '2', '3', '4']))).toEqual(['2', '4'])
  })
})

describe('server tree', () => {
  const titles = (nodes: ServerTreeNode[]): unknown[] => nodes.map((n) => (n.children ? [n.title, titles(n.children)] : n.title))

  it('hangs servers below the path without their last element, keeping the snapshot order', () => {
    const tree = serverTree([
      { id: '1', label: '电信', path: ['电信'] },
      { id: '11', label: '一区', path: ['电信', '一区'] },
      { id: '2', label: '网通', path: ['网通'] },
      { id: '10', label: '零区', path: ['电信', '零区'] },
      { id: '111', label: 'A', path: ['电信', '一区', 'A'] },
    ])
    expect(titles(tree)).toEqual([['电信', [['一区', ['A']], '零区']], '网通'])
    expect(tree[0].key).toBe('电信')
    expect(tree[0].children?.[0].key).toBe('电信/一区')
  })

  it('makes a server whose parent path is missing a top-level node', () => {
    const tree = serverTree([
      { id: '9', label: '二区', path: ['联通', '二区'] },
      { id: '1', label: '电信', path: ['电信'] },
    ])
    expect(titles(tree)).toEqual(['二区', '电信'])
  })
})
