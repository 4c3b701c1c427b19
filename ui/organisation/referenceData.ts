// The organisation's collections in the shared reference data: departments, employees and the
// business dictionary.
import { COLLECTION_READ_KEYS, registerCatalogLoader } from '@/core'
import { listAllDictionaryItemsApi, listDepartmentsApi, listEmployeesApi } from './api'

export function registerCatalogLoaders(): void {
  registerCatalogLoader('departments', { readKeys: COLLECTION_READ_KEYS.departments, load: listDepartmentsApi })
  registerCatalogLoader('employees', { readKeys: COLLECTION_READ_KEYS.employees, load: listEmployeesApi })
  registerCatalogLoader('dictionary-items', { readKeys: COLLECTION_READ_KEYS['dictionary-items'], load: listAllDictionaryItemsApi })
}
