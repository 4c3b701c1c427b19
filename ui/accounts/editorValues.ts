// Value shaping of the account editor and the entry dialog: initial values,
// `collect`, copies of earlier accounts and the duplicate-check texts.
import type { GameAccount, IntakeCheckAnswer } from './types'

export const ATTRIBUTE_PREFIX = 'attribute_'
export const NONE_VALUE = '__none'

/** ISO instant → the value of a local date-time input ("2026-11-25T14:30"). */
export function toLocalDateTimeInput(iso?: string | null): string {
  if (!iso) return ''
  const d = new Date(iso)
  if (Number.isNaN(d.getTime())) return ''
  return new Date(d.getTime() - d.getTimezoneOffset() * 60_000).toISOString().slice(0, 16)
}

/** Local date-time input value → ISO instant; "" stays "". */
export function fromLocalDateTimeInput(value?: string | null): string {
  if (!value) return ''
  const d = new Date(value)
  return Number.isNaN(d.getTime()) ? '' : d.toISOString()
}

export function initialEditorValues(account?: GameAccount | null, preset?: Record<string, unknown>): Record<string, unknown> {
  if (account) {
    const values: Record<string, unknown> = { ...account, recoveryPaidAt: toLocalDateTimeInput(account.recoveryPaidAt) }
    delete values.password
    for (const [id, value] of Object.entries(account.gameAttributes ?? {})) values[ATTRIBUTE_PREFIX + id] = value
    delete values.gameAttributes
    return values
  }
  return { negotiable: true, tagIds: [], ...(preset ?? {}) }
}

/** The chosen game at start: the account's, else the preset's unless "__none". */
export function initialGameId(account?: GameAccount | null, preset?: Record<string, unknown>): string | undefined {
  if (account?.gameId) return account.gameId
  const g = preset?.gameId
  return typeof g === 'string' && g !== NONE_VALUE && g !== '' ? g : undefined
}

/**
 * The values to send: attribute fields go into `gameAttributes` only when they
 * differ from the current values, `tagIds` is always a list and
 * `recoveryPaidAt` becomes an ISO instant.
 */
export function collectEditorValues(
  values: Record<string, unknown>,
  currentAttributes: Record<string, unknown> | undefined,
): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  const changed: Record<string, unknown> = {}
  const current = currentAttributes ?? {}
  for (const [name, value] of Object.entries(values)) {
    if (!name.startsWith(ATTRIBUTE_PREFIX)) {
      out[name] = value
      continue
    }
    const id = name.slice(ATTRIBUTE_PREFIX.length)
    const had = current[id]
    const v = value === undefined ? null : value
    if (v === null && (had === undefined || had === null)) continue
    if (JSON.stringify(v) !== JSON.stringify(had ?? null)) changed[id] = v
  }
  delete out.gameAttributes
  if (Object.keys(changed).length > 0) out.gameAttributes = changed
  out.tagIds = Array.isArray(out.tagIds) ? out.tagIds : []
  if (typeof out.recoveryPaidAt === 'string' && out.recoveryPaidAt !== '') {
    out.recoveryPaidAt = fromLocalDateTimeInput(out.recoveryPaidAt)
  }
  for (const key of ['accountType', 'serverId']) if (out[key] === NONE_VALUE) out[key] = ''
  return out
}

/** Values copied into a new draft from an earlier account (no purchase data, no password). */
export const COPIED_ACCOUNT_FIELDS = [
  'gameId',
  'accountType',
  'serverId',
  'uid',
  'realNameStatus',
  'boundPhone',
  'rebindAt',
  'productTitle',
  'productDescription',
  'introduction',
  'sellingPrice',
  'negotiable',
  'distributionTagId',
  'tagIds',
  'notes',
] as const

export function copyPresetFrom(account: GameAccount, loginAccount: string): Record<string, unknown> {
  const preset: Record<string, unknown> = {}
  const record = account as Record<string, unknown>
  for (const key of COPIED_ACCOUNT_FIELDS) if (record[key] != null) preset[key] = record[key]
  for (const [id, value] of Object.entries(account.gameAttributes ?? {})) preset[ATTRIBUTE_PREFIX + id] = value
  preset.loginAccount = loginAccount
  return preset
}

/** A form's values without login and password (copying the active draft). */
export function copyValuesOf(values: Record<string, unknown>): Record<string, unknown> {
  const { loginAccount: _l, password: _p, ...rest } = values
  return rest
}

export function snapshotOf(values: Record<string, unknown>): { gameId?: string; accountType?: string; serverId?: string } {
  const pick = (v: unknown) => (typeof v === 'string' && v !== '' && v !== NONE_VALUE ? v : undefined)
  const out: { gameId?: string; accountType?: string; serverId?: string } = {}
  const g = pick(values.gameId)
  const t = pick(values.accountType)
  const s = pick(values.serverId)
  if (g) out.gameId = g
  if (t) out.accountType = t
  if (s) out.serverId = s
  return out
}

export type IntakeNotice = { kind: 'none' } | { kind: 'active'; text: string } | { kind: 'history'; text: string; copyId: string }

export function intakeNotice(answer: IntakeCheckAnswer | null | undefined): IntakeNotice {
  if (!answer) return { kind: 'none' }
  if (answer.active)
    return { kind: 'active', text: `该游戏账号已在库，编码 ${answer.active.number}（${answer.active.status}），不能重复录入` }
  const history = answer.history ?? []
  if (history.length === 0) return { kind: 'none' }
  const words = history.map((h) => `${h.number}（${h.accountStatus === '作废号' ? '作废号' : h.status}）`)
  return { kind: 'history', text: '收过这个号：' + words.join('、'), copyId: history[0].id }
}
