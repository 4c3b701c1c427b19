// Pure rules of the operator's pages: the tenants' filter and focus, the sign-in name and callback
// address rules, the settings fields' checks and the masked secret.
import { FIELD_LIMITS } from '@/core'
import type { TenantRecord } from './types'

export type TenantStatusFilter = '' | 'enabled' | 'disabled'

/**
 * The rows the tenants table shows: focus on one tenant (the `tenantId` query) beats every other
 * filter; otherwise the keyword is looked up in "name code" in lower case and the status narrows.
 */
export function filterTenants(
  rows: readonly TenantRecord[],
  filter: { keyword?: string; status?: TenantStatusFilter; focusId?: string },
): TenantRecord[] {
  const visible = rows.filter((r) => !r.isSuperAdmin)
  if (filter.focusId) return visible.filter((r) => r.id === filter.focusId)
  const keyword = (filter.keyword ?? '').trim().toLowerCase()
  return visible.filter((r) => {
    if (keyword && !`${r.name} ${r.code}`.toLowerCase().includes(keyword)) return false
    if (filter.status === 'enabled' && !r.enabled) return false
    if (filter.status === 'disabled' && r.enabled) return false
    return true
  })
}

export const SIGN_IN_NAME_MESSAGE = '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -'
const signInName = new RegExp(`^[A-Za-z][A-Za-z0-9_.-]{${FIELD_LIMITS.signInName.min! - 1},${FIELD_LIMITS.signInName.max - 1}}$`)

/** The message for a sign-in name, or "" when it is acceptable. */
export function signInNameError(value: string): string {
  const v = value.trim()
  if (!v) return '请输入登录账号'
  return signInName.test(v) ? '' : SIGN_IN_NAME_MESSAGE
}

export const CALLBACK_URL_MESSAGE = '须为 http 或 https 开头的完整网址'

/** The message for a callback address (trimmed), or "" when it is acceptable; empty stops the push. */
export function callbackUrlError(value: string): string {
  const v = value.trim()
  if ([...v].length > FIELD_LIMITS.callbackUrl.max) return `最多${FIELD_LIMITS.callbackUrl.max}字`
  if (!v) return ''
  const m = /^(https?):\/\/(.+)$/.exec(v)
  if (!m || /\s/.test(v)) return CALLBACK_URL_MESSAGE
  try {
    const u = new URL(v)
    if (!u.hostname) return CALLBACK_URL_MESSAGE
  } catch {
    return CALLBACK_URL_MESSAGE
  }
  return ''
}

export interface IntegerField {
  key: string
  label: string
  min: number
  max: number
  unit: string
}

export const RECENT_LIMIT: IntegerField = { key: 'limit', label: '保留数量', ...bounds('recentNavigationLimit'), unit: '条' }
export const RENOVATE_FIELDS: IntegerField[] = [
  { key: 'delaySeconds', label: '下架后等待', ...bounds('renovateDelaySeconds'), unit: '秒' },
  { key: 'batchGapMinutes', label: '两批翻新间隔', ...bounds('renovateBatchGapMinutes'), unit: '分钟' },
  { key: 'accountGapSeconds', label: '每个号间隔', ...bounds('renovateAccountGapSeconds'), unit: '秒' },
]
export const SESSION_CHECK_FIELD: IntegerField = {
  key: 'intervalMinutes',
  label: '巡检间隔',
  ...bounds('sessionCheckMinutes'),
  unit: '分钟',
}
export const SYNC_FIELD: IntegerField = { key: 'intervalMinutes', label: '同步间隔', ...bounds('syncIntervalMinutes'), unit: '分钟' }

function bounds(
  name:
    | 'recentNavigationLimit'
    | 'renovateDelaySeconds'
    | 'renovateBatchGapMinutes'
    | 'renovateAccountGapSeconds'
    | 'sessionCheckMinutes'
    | 'syncIntervalMinutes',
) {
  const l = FIELD_LIMITS[name]
  return { min: l.min ?? 0, max: l.max }
}

/** The message for a typed integer setting ("" when acceptable), as the service words it. */
export function integerFieldError(field: IntegerField, raw: string | number | null | undefined): string {
  const text = raw === null || raw === undefined ? '' : String(raw).trim()
  if (!text) return `请输入${field.label}`
  if (!/^-?\d+$/.test(text)) return '请输入整数'
  const n = Number(text)
  if (n < field.min) return `最少 ${field.min} ${field.unit}`
  if (n > field.max) return `最多 ${field.max} ${field.unit}`
  return ''
}

/** The recent-pages dialog warns that stored lists are trimmed only when the limit goes down. */
export function showsRemovalNote(current: number, typed: string | number): boolean {
  const n = Number(typed)
  return Number.isInteger(n) && n < current
}

/** "保存" is enabled only when something changed and every field is valid. */
export function canSaveFields(fields: IntegerField[], stored: Record<string, number>, typed: Record<string, string | number>): boolean {
  if (fields.some((f) => integerFieldError(f, typed[f.key]) !== '')) return false
  return fields.some((f) => Number(typed[f.key]) !== stored[f.key])
}

/** The masked signing secret: its first 9 characters and dots; nothing without a secret. */
export function maskedSecret(secret: string): string {
  return secret ? `${secret.slice(0, 9)}••••••••` : ''
}

/** Whether the platform role dialog and panel are read-only for the caller. */
export function roleReadOnly(opts: {
  canManage: boolean
  canEdit?: unknown
  canCreate?: unknown
  systemRole?: boolean
  creating?: boolean
}): boolean {
  if (!opts.canManage || opts.systemRole) return true
  return opts.creating ? opts.canCreate !== true : opts.canEdit !== true
}
