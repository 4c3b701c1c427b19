import { describe, expect, it } from 'vitest'
import { grossProfit, marginPercent, marginTone, moneyText, daysSince } from './money'
import {
  canMove,
  draftMove,
  draftReplace,
  isSingleScreenshotPurpose,
  movedOrder,
  replacedOrder,
  slotImages,
  type DraftImage,
} from './screenshots'
import { accountTypeOptions, accountClassText, serverOptions, accountTagOptions, recoveryEmployeeOptions } from './options'
import { collectEditorValues, copyPresetFrom, intakeNotice, snapshotOf, initialGameId } from './editorValues'
import { accountFlowTone, accountStatusDot } from './tones'

describe('money figures', () => {
  it.each([
    ['0', '100.00', '-100.00', null],
    ['12.5', '10', '2.50', 20],
    ['200', '100', '100.00', 50],
    ['', '10', null, null],
  ])('selling %s cost %s', (selling, cost, profit, margin) => {
    expect(grossProfit(selling, cost)).toBe(profit)
    expect(marginPercent(selling, cost)).toBe(margin)
  })
  it('tones, texts and days', () => {
    expect([marginTone(30), marginTone(10), marginTone(9)]).toEqual(['green', 'yellow', 'red'])
    expect(moneyText('12.5')).toBe('¥12.5')
    expect(moneyText('')).toBe('—')
    expect(daysSince('2026-01-01T00:00:00Z', Date.parse('2026-01-03T23:00:00Z'))).toBe(2)
    expect(daysSince('2026-01-05T00:00:00Z', Date.parse('2026-01-03T00:00:00Z'))).toBe(0)
  })
  it('status tones fall back to muted', () => {
    expect(accountFlowTone('出售中')).toContain('orange')
    expect(accountFlowTone('未知')).toContain('muted')
    expect(accountStatusDot('作废号')).toContain('grey')
  })
})

describe('screenshot order', () => {
  const list = [
    { id: 'c', purpose: 'cover' },
    { id: 'd1', purpose: 'product_detail' },
    { id: 'w', purpose: 'wallet' },
    { id: 'd2', purpose: 'product_detail' },
    { id: 'a', purpose: 'attribute' },
  ]
  it('moves within the purpose and sends every id', () => {
    expect(movedOrder(list, 'd1')).toBeNull()
    expect(movedOrder(list, 'd2')).toEqual(['c', 'd2', 'w', 'd1', 'a'])
    expect(canMove(list, 'd2')).toBe(true)
    expect(replacedOrder(['c', 'd1', 'a'], 'd1', 'n')).toEqual(['c', 'n', 'a'])
  })
  it('slots and single purposes', () => {
    expect(slotImages(list).map((s) => s.id)).toEqual(['c', 'd1', 'w', 'd2'])
    expect(isSingleScreenshotPurpose('cover')).toBe(true)
    expect(isSingleScreenshotPurpose('game')).toBe(false)
    expect(isSingleScreenshotPurpose('internal')).toBe(false)
  })
  it('draft pictures keep their place', () => {
    const img = (id: string, purpose: string): DraftImage => ({ id, purpose, data: id, mimeType: 'image/png', src: id })
    const drafts = [img('a', 'internal'), img('b', 'cover'), img('c', 'internal')]
    expect(draftMove(drafts, 'c').map((x) => x.id)).toEqual(['c', 'b', 'a'])
    expect(draftMove(drafts, 'a')).toBe(drafts)
    expect(draftReplace(drafts, 'b', img('n', 'cover')).map((x) => x.id)).toEqual(['a', 'n', 'c'])
  })
})

describe('editor options', () => {
  const game = {
    id: 'g',
    name: '游戏',
    accountTypes: [
      { code: 'B', name: '安卓', enabled: true, sortOrder: 2 },
      { code: 'A', name: '苹果', enabled: true },
      { code: 'X', name: '旧', enabled: false, sortOrder: 1 },
    ],
  }
  const servers = [
    { id: 'r1', gameId: 'g', parentId: '', name: '华东', enabled: true, selectable: true },
    { id: 's1', gameId: 'g', parentId: 'r1', name: '一服', enabled: true, selectable: true },
    { id: 's2', gameId: 'g', parentId: 'r1', name: '二服', enabled: false, selectable: true },
    { id: 'o', gameId: 'h', parentId: '', name: '别的', enabled: true, selectable: true },
  ]
  it('account types: enabled or current, by sort order', () => {
    expect(accountTypeOptions(game).map((o) => o.value)).toEqual(['A', 'B'])
    expect(accountTypeOptions(game, 'X').map((o) => o.label)).toEqual(['苹果', '旧（已停用）', '安卓'])
  })
  it('servers with region paths', () => {
    expect(serverOptions(servers, 'g', 's2')).toEqual([
      { value: 'r1', label: '华东' },
      { value: 's1', label: '华东 / 一服' },
      { value: 's2', label: '华东 / 二服（已停用）' },
    ])
    expect(accountClassText([game], servers, { gameId: 'g', accountType: 'A', serverId: 's1' })).toBe('苹果 · 华东 / 一服')
  })
  it('tags and recovery staff', () => {
    const catalog = {
      data: {
        'dictionary-items': [
          { id: 't1', type: 'account_tag', label: '精品', enabled: true },
          { id: 't2', type: 'account_tag', label: '旧标', enabled: false },
          { id: 'c1', type: 'recovery_channel', label: '闲鱼', enabled: true },
        ],
      },
    }
    expect(accountTagOptions(catalog)).toEqual([{ value: 't1', label: '精品' }])
    expect(accountTagOptions(catalog, ['t2'])[1]).toEqual({ value: 't2', label: '旧标（已停用）', disabled: true })
    expect(
      recoveryEmployeeOptions([
        { id: 'e1', name: '甲', roles: ['recovery'] },
        { id: 'e2', name: '乙', canRecover: false, roles: ['recovery'] },
        { id: 'e3', name: '丙', canRecover: true },
      ]).map((o) => o.value),
    ).toEqual(['e1', 'e3'])
  })
})

describe('editor values', () => {
  it('collect sends only changed attributes, tagIds as a list and an ISO payment time', () => {
    const out = collectEditorValues(
      {
        loginAccount: 'qq1',
        attribute_a: 5,
        attribute_b: null,
        attribute_c: null,
        attribute_d: ['x'],
        recoveryPaidAt: '2026-11-25T14:30',
        accountType: '__none',
      },
      { a: 5, c: 'had', d: ['y'] },
    )
    expect(out.gameAttributes).toEqual({ c: null, d: ['x'] })
    expect(out.tagIds).toEqual([])
    expect(out.recoveryPaidAt).toBe(new Date('2026-11-25T14:30').toISOString())
    expect(out.accountType).toBe('')
    expect(collectEditorValues({ attribute_a: 5 }, { a: 5 })).not.toHaveProperty('gameAttributes')
  })
  it('copying an earlier account keeps the typed login and never the cost', () => {
    const preset = copyPresetFrom(
      {
        id: '1',
        gameId: 'g',
        costPrice: '10.00',
        recoveryEmployeeId: 'e',
        password: 'p',
        uid: null as unknown as string,
        gameAttributes: { a: 1 },
        notes: 'n',
      },
      'typed',
    )
    expect(preset).toEqual({ gameId: 'g', notes: 'n', attribute_a: 1, loginAccount: 'typed' })
  })
  it('snapshot and initial game drop "__none"', () => {
    expect(snapshotOf({ gameId: 'g', accountType: '__none', serverId: '' })).toEqual({ gameId: 'g' })
    expect(initialGameId(null, { gameId: '__none' })).toBeUndefined()
    expect(initialGameId(null, { gameId: 'g' })).toBe('g')
  })
  it('intake notice texts', () => {
    expect(intakeNotice({ active: { number: 'A00001', status: '待上架' }, history: [] })).toEqual({
      kind: 'active',
      text: '该游戏账号已在库，编码 A00001（待上架），不能重复录入',
    })
    expect(
      intakeNotice({
        history: [
          { id: '1', number: 'A1', status: '已售出', accountStatus: '正常' },
          { id: '2', number: 'A2', status: '待上架', accountStatus: '作废号' },
        ],
      }),
    ).toEqual({ kind: 'history', text: '收过这个号：A1（已售出）、A2（作废号）', copyId: '1' })
    expect(intakeNotice({ history: [] }).kind).toBe('none')
  })
})
