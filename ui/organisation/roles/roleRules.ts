// Pure rules of the tenant roles page and its permission card.
import { applyDashboardRule } from '../permissions/catalog'
import type { TenantRole } from '../api'

export const ADMIN_ROLE_ID = 'tenant_admin'

/** The built-in administrator, drawn by the page; the service never lists it. */
export const ADMIN_ROLE: TenantRole = {
  id: ADMIN_ROLE_ID,
  name: '管理员',
  description: '功能范围由超级管理员配置，普通用户角色不能超出本租户权限',
  enabled: true,
}

/** The administrator's keys: the tenant's own set, else the identity's keys, else none. */
export function adminRoleKeys(identity: { tenantPermissions?: string[]; permissions?: string[] }): string[] {
  return [...(identity.tenantPermissions ?? identity.permissions ?? [])]
}

/** A custom role's new set: its keys the catalogue does not hold, plus the matrix selection, then the dashboard rule. */
export function nextRoleKeys(
  current: readonly string[],
  selection: readonly string[],
  offered: ReadonlySet<string>,
  checked: boolean,
): string[] {
  const kept = current.filter((key) => !offered.has(key))
  return applyDashboardRule([...kept, ...selection], checked)
}

/**
 * The order after moving the selected custom role by `step` (-1 up, +1 down), or null when it cannot
 * move (the administrator, the first role upwards, the last downwards, an unknown id).
 */
export function movedOrder(roles: readonly TenantRole[], id: string, step: -1 | 1): string[] | null {
  const ids = roles.map((role) => role.id)
  const i = ids.indexOf(id)
  const j = i + step
  if (i < 0 || j < 0 || j >= ids.length) return null
  const next = [...ids]
  ;[next[i], next[j]] = [next[j], next[i]]
  return next
}

/** The selection after a reload: kept when the role still exists, else the administrator. */
export function keptSelection(roles: readonly TenantRole[], selected: string): string {
  return selected === ADMIN_ROLE_ID || roles.some((role) => role.id === selected) ? selected : ADMIN_ROLE_ID
}
