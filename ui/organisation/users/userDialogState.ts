// The user dialog's rules, kept apart from the component: what kind of account the form describes,
// which role options it needs, the per-scope role memory while creating, the membership preset,
// what may be saved, and the body that is sent.
import type { RoleOption, SaasUserBody, SaasUserRecord, TenantOption } from '../api'

export const ADMIN_ROLE_ID = 'tenant_admin'
export const PLATFORM_SCOPE = 'platform'

export interface UserDialogState {
  username: string
  displayName: string
  password: string
  enabled: boolean
  tenantId: string
  /** The kind of a tenant account. */
  role: 'tenant_admin' | 'employee'
  /** "同时启用平台身份" while creating; ticked for a platform account being edited. */
  platformBox: boolean
  roles: string[]
  membershipRoleId: string
  /** Roles chosen per scope while creating ("platform" or a tenant id). */
  memory: Record<string, string[]>
}

export interface UserDialogContext {
  item: SaasUserRecord | null
  tenants: readonly TenantOption[]
}

export function openState(item: SaasUserRecord | null): UserDialogState {
  const platform = item?.role === 'platform_user'
  return {
    username: item?.username ?? '',
    displayName: item?.displayName ?? '',
    password: '',
    enabled: item ? item.enabled !== false : true,
    tenantId: (platform ? item?.tenantMembership?.tenantId : item?.tenantId) ?? '',
    role: item?.role === 'tenant_admin' ? 'tenant_admin' : 'employee',
    platformBox: platform,
    roles: [...(item?.roles ?? [])],
    membershipRoleId: item?.tenantMembership?.roleId ?? '',
    memory: {},
  }
}

/** The fields whose change asks before the dialog is closed. */
export function snapshotOf(s: UserDialogState): string {
  const { password: _password, memory: _memory, ...rest } = s
  return JSON.stringify(rest)
}

export function tenantOf(ctx: UserDialogContext, id: string): TenantOption | undefined {
  return id ? ctx.tenants.find((t) => t.id === id) : undefined
}

export function isPlatformAccount(s: Pick<UserDialogState, 'tenantId' | 'platformBox'>, ctx: UserDialogContext): boolean {
  if (ctx.item) return ctx.item.role === 'platform_user'
  return !s.tenantId || s.platformBox
}

export function membershipManageable(ctx: UserDialogContext): boolean {
  if (ctx.item) return ctx.item.canManageMembership === true
  return ctx.tenants.some((t) => t.canAssignMembership === true)
}

export function scopeOf(s: Pick<UserDialogState, 'tenantId' | 'platformBox'>, ctx: UserDialogContext): string {
  return isPlatformAccount(s, ctx) ? PLATFORM_SCOPE : s.tenantId
}

/** Tenant administrators take no role; everyone else needs the options of the current scope. */
export function needsRoleOptions(s: UserDialogState, ctx: UserDialogContext): boolean {
  return isPlatformAccount(s, ctx) || s.role !== ADMIN_ROLE_ID
}

/** `undefined`: the platform roles; a tenant id: that tenant's roles. */
export function roleOptionsTenant(s: UserDialogState, ctx: UserDialogContext): string | undefined {
  return isPlatformAccount(s, ctx) ? undefined : s.tenantId || undefined
}

/**
 * Follows a change of the tenant, the kind or the platform box (`before` is the state as it was).
 * While creating, the roles are remembered per scope and restored on return; entering the platform
 * scope with a tenant presets the membership role from what was chosen for the tenant. A new tenant
 * clears the membership role and, for a tenant account being created, picks the kind the tenant
 * allows.
 */
export function followChange(before: UserDialogState, s: UserDialogState, ctx: UserDialogContext): void {
  const creating = !ctx.item
  const tenantChanged = before.tenantId !== s.tenantId
  if (creating) {
    const from = scopeOf(before, ctx)
    const to = scopeOf(s, ctx)
    if (from !== to) {
      s.memory = { ...s.memory, [from]: [...before.roles] }
      s.roles = [...(s.memory[to] ?? [])]
      if (to === PLATFORM_SCOPE && s.tenantId && !s.membershipRoleId && !tenantChanged)
        s.membershipRoleId = before.role === ADMIN_ROLE_ID ? ADMIN_ROLE_ID : (before.roles[0] ?? '')
    }
  }
  if (tenantChanged) {
    s.membershipRoleId = ''
    if (creating && !isPlatformAccount(s, ctx) && s.tenantId)
      s.role = tenantOf(ctx, s.tenantId)?.canCreateEmployee === true ? 'employee' : ADMIN_ROLE_ID
  }
}

/** The tenants the select offers besides "无所属租户". */
export function tenantChoices(s: UserDialogState, ctx: UserDialogContext): TenantOption[] {
  const platform = isPlatformAccount(s, ctx)
  return ctx.tenants.filter((t) => {
    if (t.id === s.tenantId) return true
    if (ctx.item) return platform && t.canAssignMembership === true
    return t.canCreateAdmin === true || t.canCreateEmployee === true || t.canAssignMembership === true
  })
}

export function tenantLocked(s: UserDialogState, ctx: UserDialogContext): boolean {
  return Boolean(ctx.item) && !(isPlatformAccount(s, ctx) && membershipManageable(ctx))
}

export function showsPlatformBox(s: UserDialogState, ctx: UserDialogContext): boolean {
  return !ctx.item && tenantOf(ctx, s.tenantId)?.canAssignMembership === true
}

export function showsAdminBox(s: UserDialogState, ctx: UserDialogContext): boolean {
  return !ctx.item && !isPlatformAccount(s, ctx) && tenantOf(ctx, s.tenantId)?.canCreateAdmin === true
}

export function adminBoxLocked(s: UserDialogState, ctx: UserDialogContext): boolean {
  return tenantOf(ctx, s.tenantId)?.canCreateEmployee !== true
}

/** The text that keeps "保存" disabled, or "" when the form may be saved. */
export function saveBlock(s: UserDialogState, ctx: UserDialogContext, optionsReady: boolean): string {
  if (s.roles.length > 1) return '此账号原先分配了多个角色，请明确重新选择一个角色后保存'
  if (isPlatformAccount(s, ctx) && s.tenantId && !s.membershipRoleId) return '请选择一个租户角色'
  if (needsRoleOptions(s, ctx) && !optionsReady) return '正在加载角色'
  return ''
}

/** A role option as the choice shows it. */
export function roleOptionLabel(o: RoleOption): string {
  return o.enabled ? o.name : `${o.name}（已停用）`
}

/** Disabled options may be kept (when already held) but never newly chosen. */
export function roleChoiceDisabled(o: RoleOption, held: readonly string[]): boolean {
  if (held.includes(o.id)) return false
  return !o.enabled || o.canAssign !== true
}

export function buildBody(s: UserDialogState, ctx: UserDialogContext): SaasUserBody {
  const platform = isPlatformAccount(s, ctx)
  const role = platform ? 'platform_user' : s.tenantId ? s.role : 'platform_user'
  const body: SaasUserBody = {
    username: s.username.trim(),
    displayName: s.displayName.trim(),
    enabled: s.enabled,
    tenantId: platform ? '' : s.tenantId,
    role,
    roles: role === ADMIN_ROLE_ID ? [] : s.roles.slice(0, 1),
  }
  if (s.password) body.password = s.password
  if (platform && membershipManageable(ctx))
    body.tenantMembership = s.tenantId ? { roleId: s.membershipRoleId, tenantId: s.tenantId } : null
  if (ctx.item) {
    delete body.role
    delete body.tenantId
  }
  return body
}

/** Role labels of a listed user (also the role filter's options). */
export function roleLabels(user: SaasUserRecord, options: readonly RoleOption[]): string[] {
  if (user.roleNames && user.roleNames.length > 0) return user.roleNames
  if (user.role === 'super_admin') return ['超级管理员']
  if (user.role === 'tenant_admin') return ['管理员']
  if (!user.roles || user.roles.length === 0) return ['未分配角色']
  return user.roles.map((id) => {
    const o = options.find((r) => r.id === id)
    return o ? roleOptionLabel(o) : '未知角色'
  })
}
