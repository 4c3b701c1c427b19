// Reference data that many pages need: games, servers, departments, employees, dictionary.
// The core keeps only the registry and the shared store; each area brings the loaders of
// its own collections. An area registers them from `ui/<area>/referenceData.ts`, which
// exports `registerCatalogLoaders()`: the store calls that function of every area once,
// before its first lookup, so nothing happens on import.
import { reactive } from 'vue'
import { runWithToast, type ApiRequestOptions } from '../api/client'
import { getCurrentIdentityApi } from '../identity/authApi'
import { hasPermission, type IdentityRecord } from '../identity/identity'

export type CatalogKind = 'games' | 'game-servers' | 'departments' | 'employees' | 'dictionary-items'

export const catalogKinds: readonly CatalogKind[] = ['games', 'game-servers', 'departments', 'employees', 'dictionary-items']

/** The part of a reference record the store itself reads (names and options). */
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

export interface CatalogLoader {
  /** Any one of these permission keys lets the identity read the collection. */
  readKeys: readonly string[]
  load: (options?: ApiRequestOptions) => Promise<readonly object[]>
}

const registered = new Map<CatalogKind, CatalogLoader>()

/** An area hands over the loader of one of its collections; a later registration replaces it. */
export function registerCatalogLoader(kind: CatalogKind, loader: CatalogLoader): void {
  registered.set(kind, loader)
}

export function catalogLoader(kind: CatalogKind): CatalogLoader | undefined {
  registerAreaCatalogLoaders()
  return registered.get(kind)
}

type AreaReferenceData = { registerCatalogLoaders?: () => void }
const areaReferenceData = import.meta.glob<AreaReferenceData>('../../*/referenceData.ts', { eager: true })
let areasRegistered = false

/** Lets every area's `referenceData.ts` register its loaders, once, before the first lookup. */
export function registerAreaCatalogLoaders(): void {
  if (areasRegistered) return
  areasRegistered = true
  for (const mod of Object.values(areaReferenceData)) mod.registerCatalogLoaders?.()
}

export function canReadCatalog(identity: IdentityRecord, kind: CatalogKind): boolean {
  const loader = catalogLoader(kind)
  return Boolean(loader) && loader!.readKeys.some((key) => hasPermission(identity, key))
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
          const items = await catalogLoader(kind)!.load()
          data[kind] = Array.isArray(items) ? ([...items] as CatalogRecord[]) : []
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
    data[kind].filter((r) => r.enabled === true && filter(r)).map((r) => ({ value: String(r.id), label: recordLabel(r) || String(r.id) }))

  return { data, load, name, options }
}

export type Catalog = ReturnType<typeof useCatalog>
