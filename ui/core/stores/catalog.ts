// Reference data that many pages need: games, servers, departments, employees, dictionary.
import { reactive } from 'vue'
import { apiClient, runWithToast, type ApiRequestOptions } from '../api/client'
import { getCurrentIdentityApi } from '../identity/authApi'
import { hasPermission, type IdentityRecord } from '../identity/identity'
import { COLLECTION_READ_KEYS } from '../contract.gen'

export type CatalogKind = 'games' | 'game-servers' | 'departments' | 'employees' | 'dictionary-items'

export const catalogKinds: readonly CatalogKind[] = ['games', 'game-servers', 'departments', 'employees', 'dictionary-items']

export interface CatalogRecord {
  id: string
  enabled?: boolean
  displayName?: string
  name?: string
  label?: string
  [field: string]: unknown
}

export interface CatalogOption {
  value: string
  label: string
}

const READ_KEYS: Record<CatalogKind, readonly string[]> = COLLECTION_READ_KEYS

export function canReadCatalog(identity: IdentityRecord, kind: CatalogKind): boolean {
  return READ_KEYS[kind].some((key) => hasPermission(identity, key))
}

export function listCatalogApi<T = CatalogRecord>({ kind }: { kind: CatalogKind }, options?: ApiRequestOptions): Promise<{ items: T[] }> {
  const params = kind === 'dictionary-items' ? { page: 1, pageSize: 100, includeDeleted: true } : undefined
  return apiClient.get(`/${kind}`, { ...options, params: { ...(params ?? {}), ...(options?.params ?? {}) } })
}

export function saveCatalogItemApi<T = unknown>(
  { kind, id, data }: { kind: CatalogKind; id?: string | null; data: unknown },
  options?: ApiRequestOptions,
): Promise<T> {
  return id ? apiClient.patch(`/${kind}/${encodeURIComponent(id)}`, data, options) : apiClient.post(`/${kind}`, data, options)
}

export function deleteCatalogItemApi({ kind, id }: { kind: CatalogKind; id: string }, options?: ApiRequestOptions): Promise<unknown> {
  return apiClient.delete(`/${kind}/${encodeURIComponent(id)}`, options)
}

export function getPlatformValuesApi<T = unknown>(params?: Record<string, unknown>, options?: ApiRequestOptions): Promise<T> {
  return apiClient.get('/game-servers/platform-values', { ...options, params })
}

const text = (value: unknown) => (typeof value === 'string' && value !== '' ? value : '')

function recordLabel(record: CatalogRecord): string {
  return text(record.displayName) || text(record.name) || text(record.label)
}

export function useCatalog() {
  const data = reactive<Record<CatalogKind, CatalogRecord[]>>({
    games: [],
    'game-servers': [],
    departments: [],
    employees: [],
    'dictionary-items': [],
  })

  const load = async (): Promise<boolean> => {
    let ok = false
    await runWithToast(async () => {
      const identity = await getCurrentIdentityApi()
      const results = await Promise.allSettled(
        catalogKinds.map(async (kind) => {
          if (!canReadCatalog(identity, kind)) {
            data[kind] = []
            return
          }
          const answer = await listCatalogApi({ kind })
          data[kind] = Array.isArray(answer?.items) ? answer.items : []
        }),
      )
      const failed = results.find((r): r is PromiseRejectedResult => r.status === 'rejected')
      if (failed) throw failed.reason
      ok = true
    })
    return ok
  }

  const name = (kind: CatalogKind, id: unknown): string => {
    const key = id === null || id === undefined ? '' : String(id)
    if (key === '') return '—'
    const record = data[kind].find((r) => String(r.id) === key)
    return record ? recordLabel(record) || key : key
  }

  const options = (kind: CatalogKind, filter: (record: CatalogRecord) => boolean = () => true): CatalogOption[] =>
    data[kind]
      .filter((r) => r.enabled === true && filter(r))
      .map((r) => ({ value: String(r.id), label: recordLabel(r) || String(r.id) }))

  return { data, load, name, options }
}

export type Catalog = ReturnType<typeof useCatalog>
