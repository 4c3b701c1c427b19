// Edits one tenant-side permission set: a tenant's own set ("tenant") or the set new tenants'
// administrators start with ("defaults"). The catalogue comes from the service without the basic
// capabilities; answers that arrive after a reset, a new load or unmounting are dropped.
import { computed, getCurrentInstance, onBeforeUnmount, ref, shallowRef } from 'vue'
import { showApiError } from '@/core'
import { getTenantAdminDefaultsApi, getTenantPermissionCatalogApi, updateTenantAdminDefaultsApi, updateTenantPermissionsApi } from '../api'
import {
  applyDashboardRule,
  catalogKeys,
  groupPermissionCatalog,
  setSnapshot,
  withoutBasicCapabilities,
  type PermissionMatrixGroup,
} from './catalog'

export type PermissionSetMode = 'defaults' | 'tenant'

/** The tenant as the tenants list holds it; a record without `permissions` holds every offered key. */
export interface TenantPermissionTarget {
  id: string
  name: string
  permissions?: string[]
  isSuperAdmin?: boolean
}

export function usePermissionSetEditor(mode: () => PermissionSetMode, tenant: () => TenantPermissionTarget | null | undefined) {
  const matrix = shallowRef<PermissionMatrixGroup[]>([])
  const selected = ref<string[]>([])
  const loading = ref(false)
  const ready = ref(false)
  const saving = ref(false)
  const snapshot = ref('')
  let counter = 0

  const isDefaults = computed(() => mode() === 'defaults')
  const dirty = computed(() => ready.value && setSnapshot(selected.value) !== snapshot.value)

  async function load() {
    const mine = ++counter
    loading.value = true
    ready.value = false
    try {
      let catalog
      let permissions: string[] | undefined
      if (mode() === 'defaults') {
        const answer = await getTenantAdminDefaultsApi()
        catalog = answer.catalog
        permissions = answer.permissions
      } else {
        const answer = await getTenantPermissionCatalogApi()
        catalog = answer.catalog
        permissions = tenant()?.permissions
      }
      if (mine !== counter) return
      const groups = groupPermissionCatalog(withoutBasicCapabilities(catalog ?? []))
      const offered = catalogKeys(groups)
      const chosen = (permissions ?? [...offered]).filter((key) => offered.has(key))
      matrix.value = groups
      selected.value = chosen
      snapshot.value = setSnapshot(chosen)
      ready.value = true
    } catch (error) {
      if (mine === counter) showApiError(error)
    } finally {
      if (mine === counter) loading.value = false
    }
  }

  function check(keys: string[], checked: boolean) {
    selected.value = applyDashboardRule(keys, checked)
  }

  async function persist() {
    saving.value = true
    try {
      const body = { permissions: [...selected.value] }
      if (mode() === 'defaults') await updateTenantAdminDefaultsApi(body)
      else await updateTenantPermissionsApi(tenant()?.id ?? '', body)
      snapshot.value = setSnapshot(body.permissions)
    } finally {
      saving.value = false
    }
  }

  function reset() {
    counter++
    ready.value = false
    loading.value = false
    selected.value = []
  }

  if (getCurrentInstance()) onBeforeUnmount(() => counter++)

  return { check, dirty, isDefaults, load, loading, matrix, persist, ready, reset, saving, selected }
}
