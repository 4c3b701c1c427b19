// Public surface of the organisation area for other areas (the operator's tenants and platform
// roles build on the permission matrix, its catalogue rules and the permission-set editor).
export * from './permissions/catalog'
export { default as PermissionMatrix } from './permissions/PermissionMatrix.vue'
export { default as TenantPermissionsDialog } from './permissions/TenantPermissionsDialog.vue'
export { usePermissionSetEditor, type PermissionSetMode, type TenantPermissionTarget } from './permissions/usePermissionSetEditor'
export {
  getTenantAdminDefaultsApi,
  updateTenantAdminDefaultsApi,
  getTenantPermissionCatalogApi,
  updateTenantPermissionsApi,
  getRolePermissionsApi,
  type TenantRole,
  type RolePolicies,
} from './api'
export { default as BusinessDictionaryView } from './BusinessDictionaryView.vue'
