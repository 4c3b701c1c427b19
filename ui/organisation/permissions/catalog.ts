// The permission catalogue as the service sends it, its grouping for the matrix and the rules every
// set editor applies. Labels and groups always come from the service; nothing here names a label.

export interface PermissionCatalogItem {
  /** The permission key. */
  id: string
  label: string
  disabled?: boolean
  /** Held by the super administrator only; never delegated. */
  superOnly?: boolean
}

export interface PermissionCatalogPage {
  id: string
  title: string
  groupId?: string
  groupTitle?: string
  disabled?: boolean
  items: PermissionCatalogItem[]
}

export interface PermissionCatalogGroup {
  title: string
  pages: PermissionCatalogPage[]
}

/** What the matrix displays. */
export interface PermissionMatrixGroup {
  id: string
  title: string
  pages: PermissionCatalogPage[]
}

/** The capabilities every administrator holds without ticking; set editors never show them. */
export const BASIC_CAPABILITIES: readonly string[] = ['users.manage', 'roles.manage']

/** Catalogue groups to matrix groups: a page's `groupId`/`groupTitle` regroup it, groups keep the order of their first page. */
export function groupPermissionCatalog(catalog: readonly PermissionCatalogGroup[]): PermissionMatrixGroup[] {
  const groups: PermissionMatrixGroup[] = []
  const byId = new Map<string, PermissionMatrixGroup>()
  catalog.forEach((group, n) => {
    for (const page of group.pages) {
      const id = page.groupId || `catalog:${n}`
      let target = byId.get(id)
      if (!target) {
        target = { id, title: page.groupTitle || group.title, pages: [] }
        byId.set(id, target)
        groups.push(target)
      }
      target.pages.push(page)
    }
  })
  return groups
}

/** The flat platform catalogue as matrix groups; items of disabled pages, disabled items and superOnly items are disabled. */
export function platformPermissionGroups(pages: readonly PermissionCatalogPage[]): PermissionMatrixGroup[] {
  const marked = pages.map((page) => ({
    ...page,
    items: page.items.map((item) => ({ ...item, disabled: !!(page.disabled || item.disabled || item.superOnly) })),
  }))
  return groupPermissionCatalog([{ title: '平台功能', pages: marked }])
}

/** The catalogue without the basic capabilities; pages and groups left empty are dropped. */
export function withoutBasicCapabilities(catalog: readonly PermissionCatalogGroup[]): PermissionCatalogGroup[] {
  return catalog
    .map((group) => ({
      ...group,
      pages: group.pages
        .map((page) => ({ ...page, items: page.items.filter((item) => !BASIC_CAPABILITIES.includes(item.id)) }))
        .filter((page) => page.items.length > 0),
    }))
    .filter((group) => group.pages.length > 0)
}

export function catalogItems(groups: readonly { pages: readonly PermissionCatalogPage[] }[]): PermissionCatalogItem[] {
  return groups.flatMap((g) => g.pages.flatMap((p) => p.items))
}

export function catalogKeys(groups: readonly { pages: readonly PermissionCatalogPage[] }[]): Set<string> {
  return new Set(catalogItems(groups).map((item) => item.id))
}

const enabledItems = (items: readonly PermissionCatalogItem[]) => items.filter((item) => !item.disabled)

export type TriState = boolean | 'indeterminate'

/** The state of a box covering several items: counted over the enabled ones when there are any. */
export function coverState(items: readonly PermissionCatalogItem[], selected: readonly string[]): TriState {
  const enabled = enabledItems(items)
  const counted = new Set((enabled.length ? enabled : items).map((item) => item.id))
  if (counted.size === 0) return false
  let on = 0
  for (const key of counted) if (selected.includes(key)) on++
  if (on === counted.size) return true
  return on > 0 ? 'indeterminate' : false
}

/** A covering box can be clicked when the matrix is enabled and at least one covered item is. */
export function coverDisabled(items: readonly PermissionCatalogItem[], matrixDisabled: boolean): boolean {
  return matrixDisabled || enabledItems(items).length === 0
}

/** Checks or unchecks every enabled covered item; disabled items keep their state. */
export function toggleCover(items: readonly PermissionCatalogItem[], selected: readonly string[], checked: boolean): string[] {
  const keys = new Set(enabledItems(items).map((item) => item.id))
  if (!checked) return selected.filter((key) => !keys.has(key))
  const next = [...selected]
  for (const key of keys) if (!next.includes(key)) next.push(key)
  return next
}

/** Unticking the inventory view removes the workbench; the workbench brings the inventory view. */
export function applyDashboardRule(keys: readonly string[], checked: boolean): string[] {
  let next = [...new Set(keys)]
  if (!checked && !next.includes('account.view')) next = next.filter((key) => key !== 'dashboard.view')
  if (next.includes('dashboard.view') && !next.includes('account.view')) next.push('account.view')
  return next
}

/** The view key a platform key brings with it ("" when none). */
export function impliedPlatformKey(key: string): string {
  if (key === 'platform.tenant.enter' || key === 'platform.tenants.delete') return 'platform.tenants.view'
  if (key === 'platform.users.reset-password') return 'platform.users.view'
  if (key.endsWith('.manage')) return key.slice(0, -'.manage'.length) + '.view'
  return ''
}

/** Adds the implied view keys that are assignable items (enabled, not superOnly, on an enabled page). */
export function applyPlatformRoleImplications(keys: readonly string[], assignable: ReadonlySet<string>): string[] {
  const next = [...new Set(keys)]
  for (const key of keys) {
    const implied = impliedPlatformKey(key)
    if (implied && assignable.has(implied) && !next.includes(implied)) next.push(implied)
  }
  return next
}

/** Keys of a matrix that can be given: enabled items of enabled pages, never superOnly. */
export function assignableKeys(groups: readonly PermissionMatrixGroup[]): Set<string> {
  const keys = new Set<string>()
  for (const group of groups)
    for (const page of group.pages)
      if (!page.disabled) for (const item of page.items) if (!item.disabled && !item.superOnly) keys.add(item.id)
  return keys
}

/** A set as a stable text, to tell whether it changed. */
export function setSnapshot(keys: readonly string[]): string {
  return JSON.stringify([...new Set(keys)].sort())
}
