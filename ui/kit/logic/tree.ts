export interface FlatTreeRecord {
  id: string
  parentId?: string | null
  sortOrder?: number | null
  [key: string]: unknown
}

export interface FlatTreeEntry<T> {
  node: T
  depth: number
}

export interface BuiltTreeNode<T> {
  node: T
  children: BuiltTreeNode<T>[]
}

function order(a: FlatTreeRecord, b: FlatTreeRecord): number {
  const sa = Number(a.sortOrder ?? 0) || 0
  const sb = Number(b.sortOrder ?? 0) || 0
  if (sa !== sb) return sa - sb
  const ia = String(a.id)
  const ib = String(b.id)
  return ia < ib ? -1 : ia > ib ? 1 : 0
}

/**
 * Depth-first list of flat records: top records first, siblings by sortOrder then id (as text).
 * Each record is listed once; records that cannot be reached from the top (missing parent, cycles)
 * follow at the end at depth 0, in their given order.
 */
export function flattenTree<T extends FlatTreeRecord>(records: readonly T[]): FlatTreeEntry<T>[] {
  const children = new Map<string, T[]>()
  const tops: T[] = []
  for (const r of records) {
    const parent = r.parentId == null ? '' : String(r.parentId)
    if (parent === '') tops.push(r)
    else {
      const list = children.get(parent)
      if (list) list.push(r)
      else children.set(parent, [r])
    }
  }
  const seen = new Set<T>()
  const out: FlatTreeEntry<T>[] = []
  const visit = (list: T[], depth: number) => {
    for (const r of [...list].sort(order)) {
      if (seen.has(r)) continue
      seen.add(r)
      out.push({ node: r, depth })
      const kids = children.get(String(r.id))
      if (kids) visit(kids, depth + 1)
    }
  }
  visit(tops, 0)
  for (const r of records) {
    if (!seen.has(r)) {
      seen.add(r)
      out.push({ node: r, depth: 0 })
    }
  }
  return out
}

/** Nested nodes built from `flattenTree`: a node of depth d hangs below the last node of depth d − 1. */
export function buildTree<T extends FlatTreeRecord>(records: readonly T[]): BuiltTreeNode<T>[] {
  const roots: BuiltTreeNode<T>[] = []
  const last: BuiltTreeNode<T>[] = []
  for (const { node, depth } of flattenTree(records)) {
    const item: BuiltTreeNode<T> = { node, children: [] }
    if (depth === 0 || !last[depth - 1]) roots.push(item)
    else last[depth - 1].children.push(item)
    last[depth] = item
    last.length = depth + 1
  }
  return roots
}

/** The id itself and every record below it; empty without an id. */
export function collectDescendants(records: readonly FlatTreeRecord[], id: string | null | undefined): Set<string> {
  const out = new Set<string>()
  if (id === null || id === undefined || id === '') return out
  out.add(String(id))
  for (let round = 0; round < records.length; round++) {
    let grew = false
    for (const r of records) {
      const parent = r.parentId == null ? '' : String(r.parentId)
      if (parent !== '' && out.has(parent) && !out.has(String(r.id))) {
        out.add(String(r.id))
        grew = true
      }
    }
    if (!grew) break
  }
  return out
}

/** Opens or closes a key in an expanded-keys list (closing removes every copy). */
export function toggleExpandedKey(expanded: readonly string[], key: string, open: boolean): string[] {
  const rest = expanded.filter((k) => k !== key)
  return open ? [...rest, key] : rest
}
