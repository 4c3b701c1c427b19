import type { AccountType, Game } from './types'

export interface AccountTypeRow {
  code: string
  enabled: boolean
  name: string
}

const CODE = /^[A-Z0-9]{0,16}$/

/** Message of one row's name, or ''. */
export function accountTypeNameError(name: string): string {
  const trimmed = (name ?? '').trim()
  if (!trimmed) return '请填写名称'
  if ([...trimmed].length > 32) return '最多 32 个字'
  return ''
}

export function accountTypeCodeError(code: string): string {
  return CODE.test((code ?? '').trim()) ? '' : '编码为 1～16 位大写字母或数字，留空自动生成'
}

/** Message under the list when trimmed names repeat, or ''. */
export function accountTypeListError(rows: readonly AccountTypeRow[]): string {
  const names = rows.map((r) => (r.name ?? '').trim())
  return new Set(names).size === names.length ? '' : '账号类型名称不能重复'
}

export function accountTypeRows(game: Pick<Game, 'accountTypes'>): AccountTypeRow[] {
  return [...(game.accountTypes ?? [])]
    .sort((a, b) => a.sortOrder - b.sortOrder)
    .map((t) => ({ code: t.code, enabled: t.enabled, name: t.name }))
}

/** The PATCH body's list: order is position; platforms kept from the existing type of the same code. */
export function accountTypesPayload(game: Pick<Game, 'accountTypes'>, rows: readonly AccountTypeRow[]): AccountType[] {
  return rows.map((row, index) => {
    const code = (row.code ?? '').trim()
    const type: AccountType = { code, enabled: row.enabled, name: (row.name ?? '').trim(), sortOrder: index }
    const existing = code ? (game.accountTypes ?? []).find((t) => t.code === code) : undefined
    if (existing?.platforms) type.platforms = { ...existing.platforms }
    return type
  })
}
