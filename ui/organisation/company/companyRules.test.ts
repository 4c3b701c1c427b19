import { describe, expect, it } from 'vitest'
import { companyProblem, emptyCompany, logoFileAcceptable, reminderDaysProblem, trimmedCompany } from './companyRules'

describe('company form', () => {
  it.each([
    [{ name: '   ' }, '请输入公司名称'],
    [{ name: '名'.repeat(51) }, '公司名称最多50字'],
    [{ name: '甲', shortName: '简'.repeat(21) }, '公司简称最多20字'],
    [{ name: '甲', intro: '介'.repeat(201) }, '简介最多200字'],
    [{ name: '甲', intro: ` ${'介'.repeat(200)} ` }, ''],
    [{ name: '甲', phone: '1'.repeat(30) }, ''],
  ])('%j -> %s', (values, message) => {
    expect(companyProblem({ ...emptyCompany(), ...values })).toBe(message)
  })

  it('trims everything but the logo and keeps inner line breaks', () => {
    expect(trimmedCompany({ ...emptyCompany(), name: ' 甲 ', intro: ' a\nb ', logo: ' x ' })).toMatchObject({
      name: '甲',
      intro: 'a\nb',
      logo: ' x ',
    })
  })

  it.each([
    [{ type: 'image/png', size: 2_097_152 }, true],
    [{ type: 'image/jpeg', size: 10 }, true],
    [{ type: 'image/png', size: 2_097_153 }, false],
    [{ type: 'image/gif', size: 10 }, false],
  ])('logo %j', (file, ok) => expect(logoFileAcceptable(file)).toBe(ok))
})

describe('reminder days', () => {
  it.each([
    ['', '请输入天数'],
    [null, '请输入天数'],
    [0, '最少 1 天'],
    [366, '最多 365 天'],
    [2.5, '须为整数'],
    [1, ''],
    [10, ''],
    [365, ''],
  ])('%s -> %s', (value, message) => expect(reminderDaysProblem(value)).toBe(message))
})
