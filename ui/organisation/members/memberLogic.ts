// The organisation page's member logic: the department tree's descendant closures (built once from
// a parent → children map), the rows of employees and other members, counts, scope and filters.
import type { SaasUserRecord } from '../api'

export const UNASSIGNED = '__unassigned__'

export interface OrgDepartment {
  id: string
  name: string
  parentId?: string | null
  sortOrder?: number | null
  enabled?: boolean
}

export interface OrgEmployee {
  id: string
  name?: string
  displayName?: string
  enabled?: boolean
  departmentId?: string | null
  username?: string
  avatar?: string
  roles?: string[]
  canRecover?: boolean
}

export interface OrgMemberRow {
  id: string
  name: string
  username: string
  avatar: string
  enabled: boolean
  departmentId: string
  roles: string[]
  employee?: OrgEmployee
  note?: string
}

export interface MemberFilters {
  keyword?: string
  status?: string
  role?: string
}

/** Every department's closure: itself and every department below it. */
export function descendantClosures(departments: readonly OrgDepartment[]): Map<string, Set<string>> {
  const children = new Map<string, string[]>()
  for (const d of departments) {
    const parent = d.parentId ?? ''
    if (!parent) continue
    const list = children.get(parent)
    if (list) list.push(d.id)
    else children.set(parent, [d.id])
  }
  const out = new Map<string, Set<string>>()
  for (const d of departments) {
    const set = new Set<string>([d.id])
    const stack = [d.id]
    while (stack.length > 0) {
      for (const child of children.get(stack.pop()!) ?? []) {
        if (set.has(child)) continue // a cycle in stored data must not hang the page
        set.add(child)
        stack.push(child)
      }
    }
    out.set(d.id, set)
  }
  return out
}

export function memberRows(
  employees: readonly OrgEmployee[],
  others: readonly SaasUserRecord[],
  roleNames: ReadonlyMap<string, string>,
): OrgMemberRow[] {
  const rows: OrgMemberRow[] = employees.map((e) => ({
    id: e.id,
    name: e.displayName || e.name || '',
    username: e.username ?? '',
    avatar: e.avatar ?? '',
    enabled: e.enabled !== false,
    departmentId: e.departmentId ?? '',
    roles: (e.roles ?? []).map((id) => roleNames.get(id) ?? id),
    employee: e,
  }))
  for (const u of others) {
    if (u.role === 'employee') continue
    const admin = u.role === 'tenant_admin'
    rows.push({
      id: u.userKey || u.id,
      name: u.displayName,
      username: u.username,
      avatar: u.avatar ?? '',
      enabled: u.enabled !== false,
      departmentId: '',
      roles: u.roleNames && u.roleNames.length > 0 ? [...u.roleNames] : [admin ? '管理员' : '平台成员'],
      note: admin ? '管理员账号由超级管理员维护' : '平台账号，只读',
    })
  }
  return rows
}

/** Members per department over its closure, plus the two fixed entries. */
export function memberCounts(rows: readonly OrgMemberRow[], closures: ReadonlyMap<string, Set<string>>) {
  const direct = new Map<string, number>()
  let unassigned = 0
  for (const r of rows) {
    if (!r.departmentId) unassigned++
    else direct.set(r.departmentId, (direct.get(r.departmentId) ?? 0) + 1)
  }
  const perDepartment: Record<string, number> = {}
  for (const [id, closure] of closures) {
    let n = 0
    for (const member of closure) n += direct.get(member) ?? 0
    perDepartment[id] = n
  }
  return { all: rows.length, unassigned, perDepartment }
}

export function inScope(rows: readonly OrgMemberRow[], selection: string, closures: ReadonlyMap<string, Set<string>>): OrgMemberRow[] {
  if (!selection) return [...rows]
  if (selection === UNASSIGNED) return rows.filter((r) => !r.departmentId)
  const closure = closures.get(selection)
  return closure ? rows.filter((r) => r.departmentId !== '' && closure.has(r.departmentId)) : []
}

export function memberPasses(row: OrgMemberRow, f: MemberFilters): boolean {
  if (f.status === 'enabled' && !row.enabled) return false
  if (f.status === 'disabled' && row.enabled) return false
  if (f.role && !row.roles.includes(f.role)) return false
  const keyword = (f.keyword ?? '').trim().toLowerCase()
  return !keyword || row.name.toLowerCase().includes(keyword) || row.username.toLowerCase().includes(keyword)
}

const collator = new Intl.Collator('zh-CN')

/** The role filter offers the role names of all members, not only those in scope. */
export function roleFilterNames(rows: readonly OrgMemberRow[]): string[] {
  return [...new Set(rows.flatMap((r) => r.roles))].sort(collator.compare)
}

/** The department a new record starts in: the selected one, never the fixed entries. */
export function selectedDepartment(selection: string): string {
  return selection === UNASSIGNED ? '' : selection
}

/** Paging starts above 20 rows. */
export const PAGE_THRESHOLD = 20
