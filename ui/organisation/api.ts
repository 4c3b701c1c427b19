// The organisation area's service calls and records.
import { apiClient, DICTIONARY_TYPES, patchEncrypted, postEncrypted, type ApiRequestOptions, type DictionaryType } from '@/core'
import type { PermissionCatalogGroup } from './permissions/catalog'

// Dictionary types in tab order, with their labels (shared vocabulary).
export const dictionaryTypes = DICTIONARY_TYPES
export type { DictionaryType }

export interface DictionaryItem {
  /** Chosen when creating, fixed afterwards: business records store it. */
  id: string
  label: string
  enabled: boolean
  type: DictionaryType
}

export interface DictionaryItemValues {
  enabled: boolean
  id: string
  label: string
}

export interface DictionaryQuery {
  type: DictionaryType
  page: number
  pageSize: number
}

const enc = encodeURIComponent

export function listDictionaryItemsApi(query: DictionaryQuery): Promise<{ items: DictionaryItem[]; total: number }> {
  return apiClient.get('/dictionary-items', { params: { ...query } })
}

export function createDictionaryItemApi(body: DictionaryItemValues & { type: DictionaryType }): Promise<unknown> {
  return apiClient.post('/dictionary-items', body)
}

// An identifier is unique within its type: the type names the item when one identifier is used in
// several types.
export function updateDictionaryItemApi(id: string, body: DictionaryItemValues, type?: DictionaryType): Promise<unknown> {
  return apiClient.patch(`/dictionary-items/${enc(id)}`, body, { params: type ? { type } : undefined })
}

export function deleteDictionaryItemApi(id: string, type?: DictionaryType): Promise<unknown> {
  return apiClient.delete(`/dictionary-items/${enc(id)}`, { params: type ? { type } : undefined })
}

/** Every item of every type, deleted ones included, for the reference data (old records keep their labels). */
export function listAllDictionaryItemsApi(options?: ApiRequestOptions): Promise<DictionaryItem[]> {
  return apiClient
    .get<{ items?: DictionaryItem[] }>('/dictionary-items', { ...options, params: { page: 1, pageSize: 100, includeDeleted: true } })
    .then((answer) => answer?.items ?? [])
}

export function listDepartmentsApi(options?: ApiRequestOptions): Promise<object[]> {
  return apiClient.get<{ items?: object[] }>('/departments', options).then((answer) => answer?.items ?? [])
}

export function listEmployeesApi(options?: ApiRequestOptions): Promise<object[]> {
  return apiClient.get<{ items?: object[] }>('/employees', options).then((answer) => answer?.items ?? [])
}

/* ---------- permission sets and tenant roles ---------- */

export type { PermissionCatalogGroup }
export type RolePolicies = Record<string, string[]>

export interface TenantRole {
  id: string
  name: string
  description: string
  enabled: boolean
}

export function getTenantAdminDefaultsApi(): Promise<{ catalog: PermissionCatalogGroup[]; permissions?: string[] }> {
  return apiClient.get('/saas/tenant-admin-defaults')
}

export function updateTenantAdminDefaultsApi(body: { permissions: string[] }): Promise<unknown> {
  return apiClient.put('/saas/tenant-admin-defaults', body)
}

export function getTenantPermissionCatalogApi(): Promise<{ catalog: PermissionCatalogGroup[] }> {
  return apiClient.get('/saas/tenant-permissions')
}

export function updateTenantPermissionsApi(id: string, body: { permissions: string[] }): Promise<unknown> {
  return apiClient.put(`/saas/tenants/${enc(id)}/permissions`, body)
}

export function getRolePermissionsApi(
  options?: ApiRequestOptions,
): Promise<{ catalog: PermissionCatalogGroup[]; policies: RolePolicies; roles: TenantRole[] }> {
  return apiClient.get('/role-permissions', options)
}

/** `base` is the map as the caller loaded it: the service then writes only the roles changed since. */
export function updateRolePermissionsApi(body: { policies: RolePolicies; base?: RolePolicies }): Promise<{ policies: RolePolicies }> {
  return apiClient.put('/role-permissions', body)
}

export function createRoleApi(body: { name: string; description: string }): Promise<TenantRole> {
  return apiClient.post('/role-permissions/roles', body)
}

export function updateRoleApi(id: string, body: { name: string; description: string } | { enabled: boolean }): Promise<TenantRole> {
  return apiClient.patch(`/role-permissions/roles/${enc(id)}`, body)
}

export function deleteRoleApi(id: string): Promise<unknown> {
  return apiClient.delete(`/role-permissions/roles/${enc(id)}`)
}

export function updateRoleOrderApi(body: { order: string[] }): Promise<{ roles: TenantRole[] }> {
  return apiClient.put('/role-permissions/order', body)
}

/* ---------- company ---------- */

export interface CompanyProfile {
  name: string
  shortName: string
  logo: string
  contact: string
  phone: string
  address: string
  intro: string
}

export function getCompanyApi(): Promise<CompanyProfile> {
  return apiClient.get('/company')
}

export function updateCompanyApi(body: CompanyProfile): Promise<CompanyProfile> {
  return apiClient.put('/company', body)
}

/* ---------- personal centre ---------- */

export interface UserProfile {
  username: string
  displayName: string
  email: string
  phone: string
  avatar: string
  tenantName: string
}

export interface LoginDevice {
  id: string
  client: 'desktop' | 'web'
  browser: string
  os: string
  ip: string
  loginAt: string
  lastActiveAt: string
  online: boolean
  current: boolean
}

export function getProfileApi(): Promise<UserProfile> {
  return apiClient.get('/auth/profile')
}

export function updateProfileApi(body: { displayName: string; email: string; phone: string }): Promise<UserProfile> {
  return apiClient.put('/auth/profile', body)
}

export function updateAvatarApi(body: { data: string }): Promise<{ avatar: string }> {
  return apiClient.put('/auth/avatar', body)
}

export function deleteAvatarApi(): Promise<{ avatar: string }> {
  return apiClient.delete('/auth/avatar')
}

export function changePasswordApi(body: { currentPassword: string; newPassword: string }): Promise<unknown> {
  return postEncrypted('/auth/password', body)
}

export function getLoginDevicesApi(): Promise<{ items: LoginDevice[] }> {
  return apiClient.get('/auth/devices')
}

/* ---------- user administration ---------- */

export type UserKind = 'super_admin' | 'tenant_admin' | 'employee' | 'platform_user'

export interface TenantMembership {
  tenantId: string
  roleId: string
}

export interface SaasUserRecord {
  id: string
  userKey?: string
  username: string
  displayName: string
  role: UserKind
  roles: string[]
  roleNames?: string[]
  tenantId: string
  tenantName: string
  tenantMembership: TenantMembership | null
  tenantRoleName?: string
  enabled: boolean
  canEdit: boolean
  canResetPassword: boolean
  canManageMembership: boolean
  avatar?: string
}

export interface TenantOption {
  id: string
  name: string
  canAssignMembership: boolean
  canCreateAdmin: boolean
  canCreateEmployee: boolean
}

export interface RoleOption {
  id: string
  name: string
  enabled: boolean
  canAssign: boolean
}

export interface SaasUserList {
  items: SaasUserRecord[]
  tenantOptions: TenantOption[]
  canCreate: boolean
}

export interface SaasUserBody {
  username: string
  displayName: string
  enabled: boolean
  password?: string
  tenantId?: string
  role?: Exclude<UserKind, 'super_admin'>
  roles: string[]
  tenantMembership?: TenantMembership | null
}

export function listSaasUsersApi(options?: ApiRequestOptions): Promise<SaasUserList> {
  return apiClient.get('/saas/users', options)
}

export function createSaasUserApi(body: SaasUserBody): Promise<unknown> {
  return postEncrypted('/saas/users', body)
}

export function updateSaasUserApi(key: string, body: Omit<SaasUserBody, 'role' | 'tenantId'>): Promise<unknown> {
  return patchEncrypted(`/saas/users/${enc(key)}`, body)
}

export function resetUserPasswordApi(id: string, body: { password: string }): Promise<unknown> {
  return postEncrypted(`/saas/users/${enc(id)}/password`, body)
}

export function listUserRoleOptionsApi(tenantId?: string, options?: ApiRequestOptions): Promise<{ items: RoleOption[] }> {
  return apiClient.get('/saas/users/role-options', { ...options, params: tenantId ? { tenantId } : undefined })
}

/* ---------- departments and employees ---------- */

export interface DepartmentBody {
  name: string
  enabled: boolean
  parentId: string
}

export interface EmployeeBody {
  name: string
  displayName: string
  enabled: boolean
  departmentId: string
  username: string
  password?: string
  roles: string[]
}

export function createDepartmentApi(body: DepartmentBody): Promise<unknown> {
  return apiClient.post('/departments', body)
}

export function updateDepartmentApi(id: string, body: DepartmentBody): Promise<unknown> {
  return apiClient.patch(`/departments/${enc(id)}`, body)
}

/** Employee bodies carry passwords: they travel encrypted. */
export function createEmployeeApi(body: EmployeeBody): Promise<unknown> {
  return postEncrypted('/employees', body)
}

export function updateEmployeeApi(id: string, body: EmployeeBody): Promise<unknown> {
  return patchEncrypted(`/employees/${enc(id)}`, body)
}

/* ---------- API keys ---------- */

export interface ApiKeyRecord {
  id: string
  name: string
  prefix: string
  scopes: string[]
  enabled: boolean
  lastUsedAt: string
  expiresAt: string
}

export interface ApiKeyScope {
  id: string
  label: string
  description: string
  /** The caller may grant it (scopes beyond the caller's own keys are shown disabled). */
  grantable: boolean
}

export interface ApiKeyBody {
  name: string
  scopes: string[]
  /** "" never expires. */
  expiresAt: string
}

export function listApiKeysApi(): Promise<{ items: ApiKeyRecord[]; scopes: ApiKeyScope[] }> {
  return apiClient.get('/saas/api-keys')
}

/** The answer carries the token: it is shown once and never kept. */
export function createApiKeyApi(body: ApiKeyBody): Promise<{ token: string; id: string; prefix: string }> {
  return apiClient.post('/saas/api-keys', body)
}

export function updateApiKeyApi(id: string, body: ApiKeyBody | { enabled: boolean }): Promise<unknown> {
  return apiClient.patch(`/saas/api-keys/${enc(id)}`, body)
}

export function deleteApiKeyApi(id: string): Promise<unknown> {
  return apiClient.delete(`/saas/api-keys/${enc(id)}`)
}
