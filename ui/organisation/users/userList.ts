// Filtering of the user administration list and the reset dialog's password rule.
import { FIELD_LIMITS } from '@/core'
import type { SaasUserRecord, TenantOption } from '../api'

export const NO_TENANT = '__none__'

export interface UserFilters {
  keyword?: string
  tenant?: string
  role?: string
  status?: string
}

/** The tenant a row belongs to for the filter: the membership's, else its own, else none. */
export function userTenant(user: SaasUserRecord): string {
  return user.tenantMembership?.tenantId || user.tenantId || NO_TENANT
}

export function tenantText(user: SaasUserRecord, tenants: readonly TenantOption[]): string {
  if (user.tenantName) return user.tenantName
  const id = user.tenantMembership?.tenantId
  return (id && tenants.find((t) => t.id === id)?.name) || '无所属租户'
}

export function userPasses(user: SaasUserRecord, labels: readonly string[], f: UserFilters): boolean {
  const keyword = (f.keyword ?? '').trim().toLowerCase()
  if (keyword && !`${user.username} ${user.displayName}`.toLowerCase().includes(keyword)) return false
  if (f.tenant && userTenant(user) !== f.tenant) return false
  if (f.role && !labels.includes(f.role)) return false
  if (f.status === 'enabled' && !user.enabled) return false
  if (f.status === 'disabled' && user.enabled) return false
  return true
}

const utf8Bytes = (text: string) => new TextEncoder().encode(text).length

/** Messages of the reset dialog per field ("" when acceptable). */
export function resetPasswordProblems(password: string, confirm: string): { password: string; confirm: string } {
  const { min, max } = FIELD_LIMITS.passwordBytes
  let first = ''
  if (!password) first = '请输入新密码'
  else if (utf8Bytes(password) < min || utf8Bytes(password) > max) first = `新密码需为${min}–${max}字节`
  let second = ''
  if (!confirm) second = '请再次输入新密码'
  else if (confirm !== password) second = '两次输入的新密码不一致'
  return { password: first, confirm: second }
}
