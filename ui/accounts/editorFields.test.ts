import { describe, expect, it } from 'vitest'
import { MESSAGES, validateField } from '@/kit'
import { attributeEditorFields, editorFields, fixedEditorFields } from './editorFields'

const game = {
  id: 'g',
  name: '游戏',
  enabled: true,
  accountTypes: [{ code: 'A', name: '安卓', enabled: true, sortOrder: 0 }],
  fieldSettings: { password: { required: true, visible: true }, uid: { required: false, visible: false } },
}
const bare = { id: 'h', name: '无区服', enabled: true, accountTypes: [], fieldSettings: {} }
const servers = [{ id: 's', gameId: 'g', parentId: '', name: '一区', enabled: true, selectable: true }]
const base = { games: [game, bare], servers, dictionaryItems: [], employees: [], canCost: false, current: {} }

const byName = (fields: { name: string }[], name: string) => fields.find((f) => f.name === name) as any

describe('editor fields', () => {
  it('applies per-game settings and the saved-password exception', () => {
    const creating = fixedEditorFields({ ...base, gameId: 'g' })
    expect(byName(creating, 'password').required).toBe(true)
    expect(byName(creating, 'uid').hidden).toBe(true)
    expect(byName(creating, 'rebindAt').hidden).toBe(true)
    expect(byName(creating, 'costPrice')).toBeTruthy()
    expect(byName(creating, 'accountType').required).toBe(true)
    const saved = fixedEditorFields({ ...base, gameId: 'g', account: { id: '1', gameId: 'g', hasPassword: true } })
    expect(byName(saved, 'password')).toMatchObject({ required: false, label: '新密码（留空保持）' })
    expect(byName(saved, 'costPrice')).toBeUndefined()
  })
  it('keeps the server of an edited account only while its game is unchanged', () => {
    const account = { id: '1', gameId: 'h', serverId: 'old' }
    expect(byName(fixedEditorFields({ ...base, gameId: 'h', account }), 'serverId').hidden).toBe(false)
    expect(byName(fixedEditorFields({ ...base, gameId: 'g2', account }), 'serverId').hidden).toBe(true)
    expect(byName(fixedEditorFields({ ...base, gameId: 'g' }), 'serverId')).toMatchObject({ hidden: false, required: true })
  })
  it('adjusts attribute fields: chips up to 16 options, checkbox groups, intake fields inline', () => {
    const options = (id: string, n: number) =>
      Array.from({ length: n }, (_, i) => ({
        id: `${id}${i}`,
        attributeId: id,
        code: `c${i}`,
        label: `项${i}`,
        category: '',
        enabled: true,
        sortOrder: i,
      }))
    const def = (id: string, controlType: string, extra = {}) => ({
      id,
      groupId: '',
      code: id,
      label: id,
      controlType,
      valueType: 'option',
      rules: {},
      unit: '',
      helpText: '',
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: false,
      requiredOnListing: false,
      isPublic: false,
      filterable: false,
      ...extra,
    })
    const form = {
      groups: [],
      definitions: [
        def('s16', 'select'),
        def('s17', 'select'),
        def('m', 'multi_select'),
        def('lv', 'number', { requiredOnIntake: true, valueType: 'number' }),
      ],
      options: [...options('s16', 16), ...options('s17', 17), ...options('m', 2)],
    }
    const { intake, others } = attributeEditorFields(form as any, {}, { creating: true })
    expect(byName(others, 'attribute_s16').chips).toBe(true)
    expect(byName(others, 'attribute_s17').chips).toBeUndefined()
    expect(byName(others, 'attribute_m').type).toBe('checkbox_group')
    expect(intake.map((f) => f.name)).toEqual(['attribute_lv'])
    expect(intake[0]).toMatchObject({ section: '基本信息', required: true, placeholder: '请输入lv' })
    const all = editorFields(fixedEditorFields({ ...base, gameId: 'g' }), { intake, others })
    expect(all.map((f) => f.name).indexOf('attribute_lv')).toBe(all.map((f) => f.name).indexOf('realNameStatus') + 1)
    expect(attributeEditorFields(form as any, {}, { creating: false }).intake[0].required).toBe(false)
  })
  it.each([
    ['loginAccount', 128],
    ['uid', 64],
    ['notes', 1000],
  ])('refuses a %s longer than the service takes (%i characters)', (name, limit) => {
    const field = byName(fixedEditorFields({ ...base, gameId: 'h' }), name)
    expect(validateField(field, '号'.repeat(limit))).toBeUndefined()
    expect(validateField(field, '号'.repeat(limit + 1))).toBe(MESSAGES.length)
  })
})
