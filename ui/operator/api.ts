// The operator area's service calls: tenants, platform roles, tenant role presets and the settings
// rows. The platform profile calls stay in @/core (getPlatformProfileApi, updatePlatformProfileApi).
import { apiClient, patchEncrypted, postEncrypted } from '@/core'
import type { CsCallbackConfig, DeletedTenant, IntervalConfig, NewTenantValues, RenovateConfig, TenantRecord, TenantValues } from './types'

export type * from './types'

const enc = encodeURIComponent

export function listTenantsApi(): Promise<{ items: TenantRecord[] }> {
  return apiClient.get('/saas/tenants')
}
export function listDeletedTenantsApi(): Promise<{ items: DeletedTenant[] }> {
  return apiClient.get('/saas/tenants/deleted')
}
export function createTenantApi(body: NewTenantValues): Promise<{ id: string; code: string }> {
  return postEncrypted('/saas/tenants', body)
}
export function updateTenantApi(id: string, body: TenantValues): Promise<TenantRecord> {
  return patchEncrypted(`/saas/tenants/${enc(id)}`, body)
}
export function deleteTenantApi(id: string, body: { confirmName: string; password: string }): Promise<unknown> {
  return postEncrypted(`/saas/tenants/${enc(id)}/delete`, body)
}
export function purgeTenantApi(id: string, body: { confirmName: string; password: string }): Promise<unknown> {
  return postEncrypted(`/saas/tenants/${enc(id)}/purge`, body)
}

export interface PlatformRole {
  id: string
  name: string
  enabled: boolean
  permissions: string[]
  canEdit: boolean
}
export function listPlatformRolesApi(): Promise<{ catalog: unknown[]; canCreate: boolean; items: PlatformRole[] }> {
  return apiClient.get('/saas/platform-roles')
}
export function createPlatformRoleApi(body: { name: string; enabled: boolean; permissions: string[] }): Promise<PlatformRole> {
  return apiClient.post('/saas/platform-roles', body)
}
export function updatePlatformRoleApi(
  id: string,
  body: Partial<Pick<PlatformRole, 'name' | 'enabled' | 'permissions'>>,
): Promise<PlatformRole> {
  return apiClient.patch(`/saas/platform-roles/${enc(id)}`, body)
}

export interface TenantDefaultRole {
  id: string
  name: string
  description: string
  enabled: boolean
  permissions: string[]
}
export function getTenantRoleDefaultsApi(): Promise<{ roles: TenantDefaultRole[]; catalog: unknown[] }> {
  return apiClient.get('/saas/tenant-role-defaults')
}
export function updateTenantRoleDefaultsApi(body: { roles: TenantDefaultRole[] }): Promise<{ roles: TenantDefaultRole[] }> {
  return apiClient.put('/saas/tenant-role-defaults', body)
}

export function getRecentNavigationSettingsApi(): Promise<{ limit: number }> {
  return apiClient.get('/saas/recent-navigation-settings')
}
export function updateRecentNavigationSettingsApi(body: { limit: number }): Promise<{ limit: number }> {
  return apiClient.put('/saas/recent-navigation-settings', body)
}
export function getRenovateSettingsApi(): Promise<RenovateConfig> {
  return apiClient.get('/saas/renovate-settings')
}
export function updateRenovateSettingsApi(body: RenovateConfig): Promise<RenovateConfig> {
  return apiClient.put('/saas/renovate-settings', body)
}
export function getSessionCheckSettingsApi(): Promise<IntervalConfig> {
  return apiClient.get('/saas/session-check-settings')
}
export function updateSessionCheckSettingsApi(body: IntervalConfig): Promise<IntervalConfig> {
  return apiClient.put('/saas/session-check-settings', body)
}
export function getSyncSettingsApi(): Promise<IntervalConfig> {
  return apiClient.get('/saas/sync-settings')
}
export function updateSyncSettingsApi(body: IntervalConfig): Promise<IntervalConfig> {
  return apiClient.put('/saas/sync-settings', body)
}
export function getCsCallbackApi(): Promise<CsCallbackConfig> {
  return apiClient.get('/saas/cs-callback')
}
export function updateCsCallbackApi(body: { url: string; regenerateSecret: boolean }): Promise<CsCallbackConfig> {
  return apiClient.put('/saas/cs-callback', body)
}
