import { describe, expect, it } from 'vitest'
import {
  collectValues,
  columnSpan,
  denseSections,
  fillCounts,
  isLevelSelect,
  levelOptions,
  navigationGroups,
  numberStep,
  startingValues,
  toggleChip,
  validateAll,
  validateField,
  visibleChipOptions,
  type BusinessFormField,
} from './form'

const f = (x: Partial<BusinessFormField>): BusinessFormField => ({ name: 'n', label: '名称', ...x })

describe('form engine rules', () => {
  it('starting values by type', () => {
    const fields = [
      f({ name: 'a', optionalValue: true }),
      f({ name: 'b', type: 'switch' }),
      f({ name: 'c', type: 'number' }),
      f({ name: 'd', type: 'select' }),
      f({ name: 'e' }),
      f({ name: 'g', initialValue: 'x' }),
    ]
    expect(startingValues(fields, { e: 'given' })).toEqual({ a: null, b: true, c: null, d: '__none', e: 'given', g: 'x' })
  })

  it.each([
    ['required select at __none', f({ type: 'select', required: true }), '__none', undefined, '请填写名称'],
    ['listing step requirement', f({ requiredOnListing: true }), '', 'listing', '此步骤必填'],
    ['listing requirement in intake', f({ requiredOnListing: true }), '', 'intake', undefined],
    ['minLength on empty plain text', f({ minLength: 2 }), '', undefined, '请输入符合长度要求的内容'],
    ['minLength on empty optional text', f({ minLength: 2, optionalValue: true }), '', undefined, undefined],
    ['astral character counts once', f({ maxLength: 1 }), '𠮷', undefined, undefined],
    ['two astral characters', f({ maxLength: 1 }), '𠮷𠮷', undefined, '请输入符合长度要求的内容'],
    ['unchanged out-of-rule value', f({ maxLength: 2, initialValue: 'abcd' }), 'abcd', undefined, undefined],
    ['changed out-of-rule value', f({ maxLength: 2, initialValue: 'abcd' }), 'abcde', undefined, '请输入符合长度要求的内容'],
    ['number above max', f({ type: 'number', max: 5 }), 6, undefined, '请输入符合范围要求的数字'],
    ['integer required whole', f({ type: 'number', integer: true }), 1.5, undefined, '请输入符合范围要求的数字'],
    ['untouched required number', f({ type: 'number', required: true }), null, undefined, '请填写名称'],
    ['disabled is not validated', f({ required: true, disabled: true }), '', undefined, undefined],
  ] as const)('%s', (_name, field, value, phase, message) => {
    expect(validateField(field, value, phase as any)).toBe(message)
  })

  it('collects every non-disabled field, hidden included, normalised', () => {
    const fields = [
      f({ name: 'opt', type: 'select', optionalValue: true }),
      f({ name: 'plain', type: 'select' }),
      f({ name: 'off', disabled: true }),
      f({ name: 'hid', hidden: true, required: true }),
    ]
    const values = { opt: '__none', plain: '__none', off: 'x', hid: '' }
    expect(collectValues(fields, values)).toEqual({ opt: null, plain: '', hid: '' })
    expect(validateAll(fields, values)).toEqual({ hid: '请填写名称' })
  })

  it('level selects up to 100 values; integer step is 1', () => {
    expect(isLevelSelect(f({ type: 'number', integer: true, min: 1, max: 60 }))).toBe(true)
    expect(
      levelOptions(f({ type: 'number', integer: true, min: 1, max: 60 }))
        .map((o) => o.label)
        .slice(0, 2),
    ).toEqual(['Lv.1', 'Lv.2'])
    expect(levelOptions(f({ type: 'number', integer: true, min: 1, max: 60 })).length).toBe(60)
    expect(isLevelSelect(f({ type: 'number', integer: true, min: 1, max: 200 }))).toBe(false)
    expect(numberStep(f({ type: 'number', integer: true }))).toBe(1)
    expect(numberStep(f({ type: 'number' }))).toBe(0.01)
  })

  it('dense sections, groups, fill counters and spans', () => {
    const fields = [
      f({ name: 'a', section: '基本 / 资料' }),
      f({ name: 't', section: '基本 / 资料', type: 'textarea' }),
      f({ name: 'b', section: '基本 / 资料' }),
      f({ name: 'c', section: '其他' }),
      f({ name: 's', section: '其他', type: 'switch' }),
      f({ name: 'h', section: '其他', hidden: true }),
    ]
    const secs = denseSections(fields, false)
    expect(secs.map((s) => [s.group, s.name, s.fields.map((x) => x.name).join('')])).toEqual([
      ['基本', '资料', 'abt'],
      ['账号资料', '其他', 'cs'],
    ])
    expect(navigationGroups(secs, '提交', ['附加'])).toEqual(['基本', '账号资料', '提交', '附加'])
    expect(fillCounts(secs[0].fields, { a: 'x', b: '', t: '' })).toEqual({ filled: 1, total: 3 })
    expect(columnSpan(f({ type: 'radio' }))).toBe(2)
    expect(columnSpan(f({}))).toBe(1)
  })

  it('chip group: 21 shown of 30 with the rest counted; search shows all matches; toggles', () => {
    const options = Array.from({ length: 30 }, (_, i) => ({ label: `选项${i + 1}`, value: String(i + 1) }))
    const v = visibleChipOptions(options, '', false, ['30'])
    expect(v.hidden).toBe(9)
    expect(v.shown.length).toBe(22)
    expect(visibleChipOptions(options, '选项1', false, []).shown.length).toBe(11)
    expect(toggleChip('a', 'a', true)).toBeNull()
    expect(toggleChip(null, 'b', true)).toBe('b')
    expect(toggleChip(['a'], 'b', false)).toEqual(['a', 'b'])
    expect(toggleChip(['a'], 'a', false)).toBeNull()
  })
})
