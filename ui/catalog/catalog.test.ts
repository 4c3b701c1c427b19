import { describe, expect, it } from 'vitest'
import { attributeLevelOptions, attributeValueText, buildAttributeFields } from './attributes'
import { resolveGameFieldSetting, resolveGameFieldSettings, toggleRequired, toggleVisible } from './fieldSettings'
import { gameInitial, gameMatches, initialTabs } from './gameSearch'
import { vendorOptions } from './vendors'
import { accountTypeCodeError, accountTypeListError, accountTypeNameError, accountTypesPayload } from './accountTypes'
import { platformValueEntries } from './platformValues'
import { syncedGameCreatedText } from './extensions'
import type { AttributeForm, PlatformValueSet } from './types'

const form: AttributeForm = {
  groups: [
    { id: 'g1', name: '基础', sortOrder: 0, enabled: true },
    { id: 'g2', name: '旧分组', sortOrder: 1, enabled: false },
  ],
  definitions: [
    {
      id: 'd1',
      groupId: 'g1',
      code: 'rank',
      label: '段位',
      controlType: 'multi_select',
      rules: {},
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: true,
      requiredOnListing: false,
      isPublic: true,
      filterable: true,
      helpText: '选段位',
      unit: '',
    },
    {
      id: 'd2',
      groupId: 'g2',
      code: 'skins',
      label: '皮肤数',
      controlType: 'number',
      rules: { integer: true, min: 1, max: 20 },
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: false,
      requiredOnListing: true,
      isPublic: false,
      filterable: true,
      unit: '个',
    },
    {
      id: 'd3',
      groupId: '',
      code: 'note',
      label: '说明',
      controlType: 'text',
      rules: { maxLength: 10 },
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: false,
      requiredOnListing: false,
      isPublic: false,
      filterable: false,
    },
  ],
  options: [
    { id: 'o1', attributeId: 'd1', code: 'a', label: '王者', category: '段位', enabled: true, sortOrder: 0 },
    { id: 'o2', attributeId: 'd1', code: 'b', label: '青铜', enabled: false, sortOrder: 1 },
  ],
}

describe('buildAttributeFields', () => {
  it('puts ungrouped fields first and hides disabled groups on a new account', () => {
    const fields = buildAttributeFields(form)
    expect(fields.map((f) => f.name)).toEqual(['attribute_d3', 'attribute_d1'])
    expect(fields[0].section).toBe('游戏资料')
    const rank = fields[1]
    expect(rank.section).toBe('游戏资料 / 基础')
    expect(rank.description).toBe('选段位 · 入库必填')
    expect(rank.options).toEqual([{ label: '段位 / 王者', value: 'o1' }])
    expect(rank.optionalValue).toBe(true)
  })

  it('keeps a disabled field and a disabled option that the account holds', () => {
    const fields = buildAttributeFields(form, { d2: 5, d1: ['o2'] })
    const skins = fields.find((f) => f.name === 'attribute_d2')!
    expect(skins.label).toBe('皮肤数（已停用）')
    expect(skins.disabled).toBe(true)
    expect(skins.initialValue).toBe(5)
    expect(skins).toMatchObject({ integer: true, min: 1, max: 20, step: 1, description: '个 · 上架必填' })
    const rank = fields.find((f) => f.name === 'attribute_d1')!
    expect(rank.options?.[1]).toEqual({ label: '青铜（已停用）', value: 'o2', disabled: true })
  })

  it('filter mode keeps enabled filterable fields as single selects without rules or marks', () => {
    const fields = buildAttributeFields(form, {}, true)
    expect(fields).toHaveLength(1)
    expect(fields[0]).toMatchObject({ type: 'select', description: '选段位' })
    expect(fields[0].step).toBeUndefined()
    expect(buildAttributeFields(null)).toEqual([])
  })
})

describe('attributeLevelOptions and attributeValueText', () => {
  it.each([
    [{ integer: true as const, min: 1, max: 20 }, 20],
    [{ integer: true as const, min: 0, max: 20 }, undefined],
    [{ integer: true as const, min: 5 }, undefined],
    [{ max: 3 }, undefined],
    [{ integer: true as const, max: 3 }, 4],
  ])('%j gives %s options', (rules, count) => {
    const options = attributeLevelOptions(rules)
    expect(options?.length).toBe(count)
  })

  it('labels levels and values', () => {
    expect(attributeLevelOptions({ integer: true, min: 1, max: 2 })).toEqual([
      { label: 'Lv.1', value: '1' },
      { label: 'Lv.2', value: '2' },
    ])
    const options = [{ label: '王者', value: 'o1' }]
    expect(attributeValueText([], options)).toBe('无选项')
    expect(attributeValueText(['o1', 'x'], options)).toBe('王者、x')
    expect(attributeValueText(false)).toBe('否')
    expect(attributeValueText('o1', options)).toBe('王者')
    expect(attributeValueText(12)).toBe('12')
  })
})

describe('fixed field settings', () => {
  it('resolves stored, default and unknown keys', () => {
    const game = { fieldSettings: { uid: { required: true, visible: false }, negotiable: { required: true, visible: true } } }
    expect(resolveGameFieldSetting(game, 'uid')).toEqual({ required: true, visible: true })
    expect(resolveGameFieldSetting(game, 'negotiable').required).toBe(false)
    expect(resolveGameFieldSetting(game, 'rebindAt').visible).toBe(false)
    expect(resolveGameFieldSetting({ fieldSettings: { rebindAt: { required: false, visible: true } } }, 'rebindAt').visible).toBe(true)
    expect(resolveGameFieldSetting(game, 'other')).toEqual({ required: false, visible: true })
    const all = resolveGameFieldSettings(null)
    expect(Object.keys(all)).toHaveLength(17)
    expect(
      Object.entries(all)
        .filter(([, s]) => s.required)
        .map(([k]) => k),
    ).toEqual(['password', 'realNameStatus'])
  })

  it('keeps required fields visible when toggling', () => {
    expect(toggleRequired({ required: true, visible: true }, false)).toEqual({ required: false, visible: true })
    expect(toggleRequired({ required: false, visible: false }, true)).toEqual({ required: true, visible: true })
    expect(toggleVisible({ required: true, visible: true }, false)).toEqual({ required: false, visible: false })
  })
})

describe('game search and initials', () => {
  it.each([
    ['三角洲行动', 'S'],
    ['长安幻想', 'C'],
    ['Apex英雄', 'A'],
    ['  王者荣耀', 'W'],
    ['123', '#'],
  ])('%s → %s', (name, letter) => expect(gameInitial(name)).toBe(letter))

  it('matches name, id and pinyin initials', () => {
    const game = { id: 'G77', name: '三角洲行动' }
    expect(gameMatches(game, ' SJZ ')).toBe(true)
    expect(gameMatches(game, 'g77')).toBe(true)
    expect(gameMatches(game, '洲')).toBe(true)
    expect(gameMatches(game, 'wzry')).toBe(false)
    expect(initialTabs([{ name: '三角洲' }, { name: '使命召唤' }])).toEqual([])
    expect(initialTabs([{ name: '原神' }, { name: 'Apex' }])).toEqual(['全部', 'A', 'Y'])
  })

  it('lists distinct vendors sorted', () => {
    expect(vendorOptions([{ vendor: ' 网易 ' }, { vendor: '米哈游' }, { vendor: '网易' }, { vendor: '' }]).map((o) => o.value)).toEqual([
      '米哈游',
      '网易',
    ])
  })
})

describe('account types', () => {
  it('checks rows and builds the list', () => {
    expect(accountTypeNameError(' ')).toBe('请填写名称')
    expect(accountTypeNameError('字'.repeat(33))).toBe('最多 32 个字')
    expect(accountTypeCodeError('ab')).not.toBe('')
    expect(accountTypeCodeError('')).toBe('')
    expect(
      accountTypeListError([
        { name: '安卓QQ', code: '', enabled: true },
        { name: ' 安卓QQ ', code: '', enabled: true },
      ]),
    ).toBe('账号类型名称不能重复')
    const game = { accountTypes: [{ code: 'AQ', name: '安卓QQ', enabled: true, sortOrder: 0, platforms: { pangxie: false } }] }
    expect(
      accountTypesPayload(game, [
        { code: '', name: '苹果', enabled: true },
        { code: 'AQ', name: '安卓QQ', enabled: false },
      ]),
    ).toEqual([
      { code: '', name: '苹果', enabled: true, sortOrder: 0 },
      { code: 'AQ', name: '安卓QQ', enabled: false, sortOrder: 1, platforms: { pangxie: false } },
    ])
  })
})

describe('platform values', () => {
  const sets: PlatformValueSet[] = [
    { platform: 'pangxie', platformName: '螃蟹', method: 'import', accountTypes: {}, servers: {} },
    {
      platform: 'panzhi',
      platformName: '盼之',
      method: 'single',
      accountTypes: {},
      servers: { s2: [{ key: 'k', label: '', value: '9' }] },
    },
    {
      platform: 'x',
      platformName: 'X',
      method: '',
      accountTypes: {
        AQ: [
          { key: 'a', label: '区', value: '1' },
          { key: 'b', label: '', value: '2' },
        ],
      },
      servers: {},
    },
  ]
  it('reports values, unsupported, indistinct and unconfigured', () => {
    const servers = platformValueEntries('servers', 's1', { panzhi: true }, sets)
    expect(servers.map((e) => [e.title, e.text])).toEqual([
      ['螃蟹·批量导入', '不区分'],
      ['盼之·单个发布', '未配置'],
      ['X', '未配置'],
    ])
    const types = platformValueEntries('accountTypes', 'AQ', { pangxie: false }, sets)
    expect(types[0].text).toBe('不支持')
    expect(types[2]).toMatchObject({ text: '1 / 2', tooltip: '区：1\nb：2' })
  })
})

describe('synced game creation text', () => {
  it('asks for adaptation unless the game is adapted', () => {
    expect(syncedGameCreatedText({ name: '原神', gameName: '原神·国服', status: 'pending' })).toBe(
      '已创建「原神·国服」，适配完成后在「螃蟹游戏」标记已适配',
    )
    expect(syncedGameCreatedText({ name: '原神', status: 'adapted' })).toBe('已创建「原神」')
  })
})
