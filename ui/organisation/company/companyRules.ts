// The company form's rules: limits, messages and the logo file check.
import type { CompanyProfile } from '../api'

export const LOGO_MAX_BYTES = 2_097_152
export const LOGO_REFUSED = '请选择2MiB以内的PNG或JPEG图片'

export const COMPANY_FIELDS = [
  { key: 'name', label: '公司名称', max: 50, placeholder: '填写公司全称' },
  { key: 'shortName', label: '公司简称', max: 20, placeholder: '设置后左上角优先显示简称' },
  { key: 'contact', label: '联系人', max: 20, placeholder: '填写联系人' },
  { key: 'phone', label: '联系电话', max: 30, placeholder: '手机号或座机' },
  { key: 'address', label: '地址', max: 100, placeholder: '填写公司地址' },
  { key: 'intro', label: '简介', max: 200, placeholder: '简单介绍公司，可换行' },
] as const

export type CompanyTextKey = (typeof COMPANY_FIELDS)[number]['key']

export const emptyCompany = (): CompanyProfile => ({ name: '', shortName: '', logo: '', contact: '', phone: '', address: '', intro: '' })

/** The first message for the profile as typed, or "" when it can be saved. */
export function companyProblem(values: CompanyProfile): string {
  if (!values.name.trim()) return '请输入公司名称'
  for (const f of COMPANY_FIELDS) if ([...values[f.key].trim()].length > f.max) return `${f.label}最多${f.max}字`
  return ''
}

/** All but the logo are trimmed before saving. */
export function trimmedCompany(values: CompanyProfile): CompanyProfile {
  const out = { ...values }
  for (const f of COMPANY_FIELDS) out[f.key] = values[f.key].trim()
  return out
}

export function logoFileAcceptable(file: { type: string; size: number }): boolean {
  return (file.type === 'image/png' || file.type === 'image/jpeg') && file.size <= LOGO_MAX_BYTES
}

/** The reminder days as typed: the message, or "" when acceptable. */
export function reminderDaysProblem(value: unknown): string {
  if (value === null || value === undefined || value === '') return '请输入天数'
  const n = Number(value)
  if (!Number.isFinite(n)) return '请输入天数'
  if (!Number.isInteger(n)) return '须为整数'
  if (n < 1) return '最少 1 天'
  if (n > 365) return '最多 365 天'
  return ''
}
