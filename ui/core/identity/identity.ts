// The signed-in user and workspace, and the one permission rule of the interface.
import { reactive } from 'vue'

export type WorkspaceKind = 'platform' | 'tenant'

export interface CompanyProfile {
  name: string
  shortName: string
  logo: string
  contact: string
  phone: string
  address: string
  intro: string
}

export interface IdentityRecord {
  username: string
  isAdmin: boolean
  roles: string[]
  roleNames?: string[]
  permissions?: string[]
  tenantPermissions?: string[]
  workspace?: WorkspaceKind
  canSwitchWorkspace?: boolean
  hasWorkspaceChoice?: boolean
  mustChangeCredentials?: boolean
  isSuperAdmin?: boolean
  catalogLocked?: boolean
  displayName?: string
  avatar?: string
  tenantId?: string
  tenantName?: string
  tenantCode?: string
  userId?: string
  userRole?: string
  actorId?: string
  company?: CompanyProfile
}

export function emptyIdentity(): IdentityRecord {
  return { username: '', isAdmin: false, roles: [] }
}

const STRING_FIELDS = ['displayName', 'avatar', 'tenantId', 'tenantName', 'tenantCode', 'userId', 'userRole', 'actorId'] as const
const BOOLEAN_FIELDS = ['canSwitchWorkspace', 'hasWorkspaceChoice', 'mustChangeCredentials', 'isSuperAdmin'] as const
const STRING_LIST_FIELDS = ['roleNames', 'permissions', 'tenantPermissions'] as const
const COMPANY_FIELDS = ['name', 'shortName', 'logo', 'contact', 'phone', 'address', 'intro'] as const

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string')

/**
 * Checks an answer of GET /auth/me field by field. Returns the kept record
 * (unknown fields dropped) or null when any present field has the wrong type.
 */
export function parseIdentity(raw: unknown): IdentityRecord | null {
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null
  const src = raw as Record<string, unknown>
  if (typeof src.username !== 'string' || typeof src.isAdmin !== 'boolean') return null
  if (!('roles' in src)) return null
  const roles = src.roles === null ? [] : src.roles
  if (!isStringList(roles)) return null
  const out: IdentityRecord = { username: src.username, isAdmin: src.isAdmin, roles: [...roles] }
  for (const field of STRING_LIST_FIELDS) {
    if (!(field in src) || src[field] === undefined) continue
    const value = src[field]
    if (!isStringList(value)) return null
    out[field] = [...value]
  }
  for (const field of BOOLEAN_FIELDS) {
    if (!(field in src) || src[field] === undefined) continue
    if (typeof src[field] !== 'boolean') return null
    out[field] = src[field] as boolean
  }
  for (const field of STRING_FIELDS) {
    if (!(field in src) || src[field] === undefined) continue
    if (typeof src[field] !== 'string') return null
    out[field] = src[field] as string
  }
  if ('workspace' in src && src.workspace !== undefined) {
    if (src.workspace !== 'platform' && src.workspace !== 'tenant') return null
    out.workspace = src.workspace
  }
  if ('catalogLocked' in src) out.catalogLocked = src.catalogLocked === true
  if ('company' in src && src.company !== undefined) {
    const company = src.company
    if (typeof company !== 'object' || company === null || Array.isArray(company)) return null
    const c = company as Record<string, unknown>
    const kept = {} as CompanyProfile
    for (const field of COMPANY_FIELDS) {
      if (typeof c[field] !== 'string') return null
      kept[field] = c[field] as string
    }
    out.company = kept
  }
  return out
}

type IdentityLike = Partial<IdentityRecord> | null | undefined

export function isPlatformWorkspace(identity: IdentityLike): boolean {
  if (!identity) return false
  if (identity.workspace === 'platform') return true
  return identity.workspace === undefined && identity.isSuperAdmin === true
}

export function workspaceKind(identity: IdentityLike): WorkspaceKind {
  return isPlatformWorkspace(identity) ? 'platform' : 'tenant'
}

/** The platform's super administrator acting in the platform workspace. */
export function isPlatformSuperAdmin(identity: IdentityLike): boolean {
  return !!identity && identity.isSuperAdmin === true && isPlatformWorkspace(identity)
}

export const LEGACY_ROLE_BUNDLES: Record<string, readonly string[]> = {
  recovery: ['account.create', 'account.edit', 'account.batch', 'account.screenshots'],
  sales: ['account.listing-create', 'account.listing-review', 'account.listing-withdraw'],
  warehouse: ['account.mark-problem', 'account.restore', 'account.void'],
  credentials: ['account.credentials'],
}

const CATALOG_RESOURCES = new Set(['games', 'game-servers', 'platforms', 'attributes', 'attribute-groups', 'attribute-options'])
const ATTRIBUTE_PREFIXES = ['attributes.', 'attribute-groups.', 'attribute-options.']

const hasAttributePrefix = (key: string) => ATTRIBUTE_PREFIXES.some((p) => key.startsWith(p))

export function isCatalogChangingKey(key: string): boolean {
  if (['games.manage', 'game-servers.manage', 'platform.catalog.manage', 'platform.attributes.manage'].includes(key)) {
    return true
  }
  return hasAttributePrefix(key) && !key.endsWith('.view')
}

function platformRule(identity: Partial<IdentityRecord>, key: string): boolean {
  const list = identity.permissions ?? []
  if (identity.catalogLocked === true && isCatalogChangingKey(key)) return false
  if (identity.isSuperAdmin === true) {
    if (key === 'games.manage' || key === 'game-servers.manage') return true
    if (key.startsWith('platform.')) return true
    if (key === 'users.manage' || key === 'roles.manage') return true
    const resource = key.split('.', 1)[0]
    return CATALOG_RESOURCES.has(resource) && (key.endsWith('.view') || hasAttributePrefix(key))
  }
  if (key.startsWith('platform.')) return list.includes(key)
  if (key === 'games.manage' || key === 'game-servers.manage') return list.includes('platform.catalog.manage')
  if (hasAttributePrefix(key)) {
    return key.endsWith('.view') ? list.includes('platform.attributes.view') : list.includes('platform.attributes.manage')
  }
  if (key === 'games.view' || key === 'game-servers.view') {
    return list.includes('platform.catalog.view') || list.includes('platform.attributes.view')
  }
  if (key === 'platforms.view') return list.includes('platform.catalog.view')
  return false
}

/** The one permission rule: may this identity do `key` in its current workspace? */
export function hasPermission(identity: IdentityLike, key: string): boolean {
  if (!identity || !key) return false
  if (isPlatformWorkspace(identity)) return platformRule(identity, key)
  if (key === 'games.manage' || key === 'game-servers.manage') return false
  if ((key === 'games.view' || key === 'game-servers.view' || key === 'attributes.view') && hasPermission(identity, 'account.view')) {
    return true
  }
  if (Array.isArray(identity.permissions)) return identity.permissions.includes(key)
  if (identity.isAdmin === true) return true
  const roles = identity.roles ?? []
  if (roles.includes(key)) return true
  if ((key === 'account.view' || key === 'dashboard.view') && !!identity.username) return true
  return roles.some((role) => LEGACY_ROLE_BUNDLES[role]?.includes(key) ?? false)
}

export function roleText(identity: IdentityLike): string {
  if (!identity) return '普通用户'
  if (identity.isSuperAdmin === true) return '超级管理员'
  if (identity.roleNames && identity.roleNames.length > 0) return identity.roleNames.join('、')
  if (isPlatformWorkspace(identity)) return '用户'
  if (identity.isAdmin) return '管理员'
  return '普通用户'
}

/** Puts `next` into the reactive `target`, dropping fields `next` lacks. */
export function replaceIdentity(target: IdentityRecord, next: IdentityRecord) {
  for (const key of Object.keys(target) as (keyof IdentityRecord)[]) {
    if (!(key in next)) delete target[key]
  }
  Object.assign(target, structuredCloneIdentity(next))
}

function structuredCloneIdentity(identity: IdentityRecord): IdentityRecord {
  const copy: IdentityRecord = { ...identity, roles: [...identity.roles] }
  if (identity.roleNames) copy.roleNames = [...identity.roleNames]
  if (identity.permissions) copy.permissions = [...identity.permissions]
  if (identity.tenantPermissions) copy.tenantPermissions = [...identity.tenantPermissions]
  if (identity.company) copy.company = { ...identity.company }
  return copy
}

export function makeIdentityState(): IdentityRecord {
  return reactive(emptyIdentity()) as IdentityRecord
}
