import { describe, expect, it } from 'vitest'
import type { AccountIssue, IssueGroupAccount } from '../api'
import {
  buildFillItems,
  canAdopt,
  canAdoptAll,
  canCorrect,
  correctError,
  createRunGate,
  fillError,
  fillNeeds,
  fillReport,
  groupIssues,
  groupLine,
  issueTabs,
  keepAllText,
  linkCandidates,
  mergeAccounts,
  nextTab,
  runOutcome,
  shelvedRows,
  sourceLabel,
  survivingValues,
  type FillForm,
} from './issueRules'

function issue(over: Partial<AccountIssue> & { accountId?: string } = {}): AccountIssue {
  const { accountId, ...rest } = over
  return {
    id: `i${Math.random()}`,
    type: '信息冲突',
    status: '待处理',
    createdAt: '',
    updatedAt: '',
    account: {
      id: accountId ?? 'a1',
      number: 'A00001',
      gameId: 'g',
      gameName: '星海',
      loginAccount: 'x',
      status: '待上架',
      accountStatus: '正常',
    },
    field: 'loginAccount',
    fieldLabel: '游戏账号',
    localValue: '',
    sourceValue: '',
    channel: 'pangxie',
    channelName: '螃蟹',
    storeName: '一店',
    externalId: 'P1',
    externalCode: 'SN1',
    platformStatus: '',
    withdrawnAt: null,
    withdrawReason: '',
    platformPrice: '',
    targetPrice: '',
    failReason: '',
    ...rest,
  }
}

describe('tabs', () => {
  it.each([
    ['no issue keeps the single 信息冲突 tab at 0', '信息冲突', {}, '信息冲突', ['信息冲突 0']],
    [
      'an emptied tab moves to the first type with issues and disappears',
      '信息冲突',
      { 待补录: 2, 多店在售: 1 },
      '多店在售',
      ['多店在售 1', '待补录 2'],
    ],
    ['a tab with issues stays', '待补录', { 信息冲突: 1, 待补录: 2 }, '待补录', ['信息冲突 1', '待补录 2']],
  ])('%s', (_name, current, counts, next, texts) => {
    const tab = nextTab(current, counts as Record<string, number>)
    expect(tab).toBe(next)
    expect(issueTabs(tab, counts as Record<string, number>).map((t) => t.text)).toEqual(texts)
  })

  it('words "全部保持现状" with its count and the 待补录 note only when those remain', () => {
    expect(keepAllText({ 信息冲突: 2, 待补录: 1 })).toMatch(/^2 项一并处理：.*处理后不再提醒，待补录仍需逐个补录$/)
    expect(keepAllText({ 多店在售: 1 })).toMatch(/处理后不再提醒$/)
  })
})

describe('diff list', () => {
  it('groups by account, channel and product in load order, with the source words', () => {
    const a = issue({ field: 'loginAccount' })
    const b = issue({ field: 'accountType' })
    const c = issue({ accountId: 'a2', field: 'status' })
    const x = issue({ accountId: '', id: 'lonely', channel: 'excel', sourceKind: 'excel', externalId: '', externalCode: 'R-1' })
    const groups = groupIssues([a, c, b, x])
    expect(groups.map((g) => g.issues.length)).toEqual([2, 1, 1])
    expect([canAdoptAll(groups[0]), canAdoptAll(groups[1])]).toEqual([true, false])
    expect([
      canAdopt(c),
      canCorrect(c),
      canCorrect(issue({ field: 'gameAttributes.lv' })),
      canCorrect(issue({ field: 'realNameStatus' })),
    ]).toEqual([false, false, false, false])
    expect([groupLine(a), groupLine(x), sourceLabel(a), sourceLabel(x), sourceLabel(issue({ channelName: '' }))]).toEqual([
      '星海 · 一店 · SN1',
      '星海 · Excel 导入 · R-1',
      '螃蟹',
      'Excel',
      '平台',
    ])
  })

  it('runs one action at a time, sequentially, stopping at the first failure', async () => {
    const gate = createRunGate()
    const sent: string[] = []
    let release!: () => void
    const first = gate.run('g1', ['a', 'b'], async (id) => {
      sent.push(id)
      if (id === 'a') await new Promise<void>((r) => (release = r))
    })
    expect(gate.busy).toBe('g1')
    expect(await gate.run('g2', ['c'], async (id) => void sent.push(id))).toBeNull()
    release()
    expect(await first).toBe(2)
    await expect(
      gate.run('g3', ['d', 'e', 'f'], async (id) => {
        sent.push(id)
        if (id === 'e') throw new Error('refused')
      }),
    ).rejects.toThrow('refused')
    expect(sent).toEqual(['a', 'b', 'd', 'e'])
    expect(gate.busy).toBeNull()
    expect([runOutcome('retry-price', 1), runOutcome('keep', 3), runOutcome('keep', 1)]).toEqual([
      { text: '已重新提交改价，成功后自动关闭', quiet: true },
      { text: '已处理 3 项', quiet: false },
      { text: '已处理', quiet: false },
    ])
  })
})

describe('table', () => {
  it('reports fill results and picks rows that can take the platform listing time', () => {
    expect(
      fillReport([
        { accountId: 'a', number: 'A1', success: true, error: '' },
        { accountId: 'b', number: 'A2', success: false, error: '回收价已知' },
        { accountId: 'c', number: '', success: false, error: '账号不存在' },
      ]),
    ).toEqual({ success: '已补录 1 个账号', failure: { title: '2 个账号未补录', description: 'A2：回收价已知；c：账号不存在' } })
    const ok = issue({ type: '待补录', recommend: { acquiredAt: '2026-01-01T00:00:00Z' } })
    const known = issue({ type: '待补录', recommend: { acquiredAt: '2026-01-01T00:00:00Z' } })
    known.account.acquiredAt = '2025-01-01T00:00:00Z'
    expect(shelvedRows([ok, known, issue({ type: '待补录', recommend: null })])).toEqual([ok])
  })
})

describe('merge', () => {
  const acc = (id: string, over: Partial<IssueGroupAccount> = {}): IssueGroupAccount => ({
    id,
    number: id.toUpperCase(),
    status: '已售出',
    accountStatus: '正常',
    loginAccount: 'same',
    accountTypeName: 'QQ',
    serverName: '一区',
    realNameStatus: '',
    costPrice: null,
    acquiredAt: '',
    sellingPrice: null,
    cycle: 1,
    salesCount: 0,
    channels: [],
    source: 'manual',
    createdAt: '2026-01-01T00:00:00Z',
    ...over,
  })

  it.each([
    ['an empty primary value takes the first account that has one', {}, { costPrice: 'b', realNameStatus: 'c' }],
    ['a choice wins over the primary', { costPrice: 'c' }, { costPrice: 'c', realNameStatus: 'c' }],
    ['a choice of an empty value falls back', { realNameStatus: 'b' }, { costPrice: 'b', realNameStatus: 'c' }],
  ])('%s', (_name, chosen, expected) => {
    const accounts = mergeAccounts([
      acc('a'),
      acc('v', { accountStatus: '作废号', costPrice: '1.00' }),
      acc('b', { costPrice: '50.00' }),
      acc('c', { costPrice: '70.00', realNameStatus: '可二次' }),
    ])
    expect(accounts.map((a) => a.id)).toEqual(['a', 'b', 'c'])
    expect(survivingValues(accounts, 'a', chosen as Record<string, string>)).toEqual(expected)
  })
})

describe('link', () => {
  it('lists the candidates once, then search results not yet listed', () => {
    const cand = (id: string) => ({ id, number: id, loginAccount: '', accountTypeName: '', serverName: '', status: '待上架' })
    const i = issue({
      type: '待关联',
      candidates: [
        { account: cand('a'), basis: '商家编码' },
        { account: cand('a'), basis: '游戏账号' },
        { account: cand('b'), basis: '游戏账号' },
      ],
    })
    expect(linkCandidates(i, [cand('b'), cand('c')]).map((c) => `${c.account.id}:${c.basis}`)).toEqual([
      'a:商家编码',
      'b:游戏账号',
      'c:搜索结果',
    ])
  })
})

describe('correct and fill', () => {
  it.each([
    ['costPrice', '', '请填写回收价'],
    ['costPrice', '1.234', '金额最多两位小数'],
    ['costPrice', ' 0 ', ''],
    ['uid', '  ', '请填写修正后的值'],
    ['uid', 'U1', ''],
  ])('correct %s %j', (field, value, message) => expect(correctError(field, value)).toBe(message))

  const form = (over: Partial<FillForm> = {}): FillForm => ({ costPrice: '', acquiredAt: '', useShelvedAt: false, reason: '', ...over })

  it.each([
    [form(), '请填写回收价或入库时间'],
    [form({ costPrice: '0' }), ''],
    [form({ costPrice: '1.001' }), '金额最多两位小数'],
    [form({ useShelvedAt: true, reason: '长'.repeat(201) }), '最多 200 字'],
  ])('fill form %j', (f, message) => expect(fillError(f)).toBe(message))

  it('builds one item per account with only what it lacks', () => {
    const bothMissing = issue({ accountId: 'a', type: '待补录', fields: ['costPrice', 'acquiredAt'] })
    const timeOnly = issue({ accountId: 'b', type: '待补录', fields: ['acquiredAt'], recommend: { acquiredAt: '2026-01-01T00:00:00Z' } })
    const costOnly = issue({ accountId: 'c', type: '待补录', fields: ['costPrice'] })
    const issues = [bothMissing, timeOnly, costOnly]
    expect(fillNeeds(issues)).toEqual({ cost: true, time: true, shelved: 1 })
    expect(buildFillItems(issues, form({ costPrice: '0', acquiredAt: '2025-05-05T00:00:00Z', useShelvedAt: true }))).toEqual([
      { accountId: 'a', costPrice: '0', acquiredAt: '2025-05-05T00:00:00Z' },
      { accountId: 'b', useShelvedAt: true },
      { accountId: 'c', costPrice: '0' },
    ])
    // Ticking the box for an issue without a recommendation and no typed time sends nothing for it.
    expect(buildFillItems([bothMissing, timeOnly], form({ useShelvedAt: true }))).toEqual([{ accountId: 'b', useShelvedAt: true }])
  })
})
