// Saved filter sets ("常用筛选"): equality with the page, adding by name and reordering within a tab.
import type { AccountView } from '@/core'

export type { AccountView }

const SORT_KEYS = new Set(['sortBy', 'sortOrder'])

function filterText(filters: Record<string, string>): string {
  const entries = Object.entries(filters)
    .filter(([k]) => !SORT_KEYS.has(k))
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
  return JSON.stringify(entries)
}

export function sameFilters(a: Record<string, string>, b: Record<string, string>): boolean {
  return filterText(a) === filterText(b)
}

export function sameColumns(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false
  const set = new Set(b)
  return a.every((k) => set.has(k))
}

export function viewMatches(view: AccountView, filters: Record<string, string>, columns: readonly string[]): boolean {
  if (!sameFilters(view.filters, filters)) return false
  return !view.columns || sameColumns(view.columns, columns)
}

export function newViewId(now = Date.now(), random = Math.random()): string {
  return (
    now.toString(36) +
    Math.floor(random * 36 ** 6)
      .toString(36)
      .padStart(6, '0')
      .slice(-6)
  )
}

/** Adds a view to the list; a same-named view of the tab takes the new filters and columns and keeps its id and place. */
export function addView(
  list: readonly AccountView[],
  tab: string,
  name: string,
  filters: Record<string, string>,
  columns: readonly string[] | undefined,
  id = newViewId(),
): { views: AccountView[]; id: string } {
  const hit = list.find((v) => v.tab === tab && v.name === name)
  if (hit) {
    const views = list.map((v) => (v === hit ? withColumns({ ...v, filters: { ...filters } }, columns) : v))
    return { views, id: hit.id }
  }
  return { views: [...list, withColumns({ id, name, tab, filters: { ...filters } }, columns)], id }
}

function withColumns(view: AccountView, columns: readonly string[] | undefined): AccountView {
  const out = { ...view }
  if (columns) out.columns = [...columns]
  else delete out.columns
  return out
}

/** Moves one of the tab's views; views of other tabs keep their positions in the whole list. */
export function moveView(list: readonly AccountView[], tab: string, from: number, to: number): AccountView[] {
  const positions: number[] = []
  list.forEach((v, i) => v.tab === tab && positions.push(i))
  if (from < 0 || from >= positions.length || to < 0 || to >= positions.length || from === to) return [...list]
  const mine = positions.map((i) => list[i])
  const [moved] = mine.splice(from, 1)
  mine.splice(to, 0, moved)
  const out = [...list]
  positions.forEach((pos, k) => (out[pos] = mine[k]))
  return out
}

export type NameMode = 'save' | 'rename'

/** The error of a typed name, or null. */
export function viewNameError(name: string, mode: NameMode, taken: readonly string[]): string | null {
  const t = name.trim()
  if (!t) return '请填写名称'
  if ([...t].length > 20) return '最多 20 个字'
  if (mode === 'rename' && taken.includes(t)) return '已有同名的常用筛选'
  return null
}
