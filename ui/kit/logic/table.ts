/* Pure models of the data table: cell reading, sorting, paging, columns, pagination places. */

export type DataRow = Record<string, any>

export interface TableColumn<T = DataRow> {
  key: string
  title?: string
  dataIndex?: string | string[]
  width?: number
  minWidth?: number
  fixed?: 'left' | 'right'
  align?: 'left' | 'center' | 'right'
  sorter?: boolean | ((a: T, b: T) => number)
  format?: 'copy' | 'ellipsis' | 'datetime' | 'date'
  customRender?: (ctx: { record: T; text: unknown }) => unknown
  cellClass?: unknown
  children?: TableColumn<T>[]
}

export interface PagedResult<T = DataRow> {
  items: T[]
  total?: number
}

export interface TablePage {
  pageIndex: number
  pageSize: number
}

export interface TableSort {
  id: string
  desc: boolean
}

export type TableSelection = Record<string, boolean>
export type TableExpanded = true | Record<string, boolean>
export type TableVisibility = Record<string, boolean>
export interface TablePinning {
  left?: string[]
  right?: string[]
}

export interface BatchOption {
  key: string
  label: string
  variant?: 'default' | 'destructive'
  disabled?: boolean
}

export const INVALID_TOTAL_MESSAGE = '服务端分页接口必须返回有效 total'

/** Follows `dataIndex` (a name or a path; default the key) into the row; a missing step gives undefined. */
export function readCell(row: unknown, column: Pick<TableColumn, 'key' | 'dataIndex'>): unknown {
  const path = column.dataIndex === undefined ? [column.key] : Array.isArray(column.dataIndex) ? column.dataIndex : [column.dataIndex]
  let cur: any = row
  for (const step of path) {
    if (cur === null || cur === undefined) return undefined
    cur = cur[step]
  }
  return cur
}

const collator = new Intl.Collator('zh-CN', { numeric: true })

/** Empties first; numbers numerically; anything else as zh-CN text with numeric ordering. */
export function defaultCompare(a: unknown, b: unknown): number {
  const ea = a === null || a === undefined
  const eb = b === null || b === undefined
  if (ea && eb) return 0
  if (ea) return -1
  if (eb) return 1
  if (typeof a === 'number' && typeof b === 'number') return a - b
  return collator.compare(String(a), String(b))
}

/** A stable sorted copy of the rows by the column's compare function or the default comparison. */
export function sortRows<T>(rows: readonly T[], column: TableColumn<T> | undefined, desc: boolean): T[] {
  const copy = rows.slice()
  if (!column || !column.sorter) return copy
  const cmp = typeof column.sorter === 'function' ? column.sorter : (x: T, y: T) => defaultCompare(readCell(x, column), readCell(y, column))
  const indexed = copy.map((row, i) => ({ row, i }))
  indexed.sort((x, y) => {
    const r = cmp(x.row, y.row)
    const v = desc ? -r : r
    return v !== 0 ? v : x.i - y.i
  })
  return indexed.map((e) => e.row)
}

export function lastPageIndex(total: number, pageSize: number): number {
  if (!(pageSize > 0)) return 0
  return Math.max(0, Math.ceil(total / pageSize) - 1)
}

export function clampPageIndex(pageIndex: number, total: number, pageSize: number): number {
  return Math.min(Math.max(0, pageIndex), lastPageIndex(total, pageSize))
}

export function pageSlice<T>(rows: readonly T[], page: TablePage): T[] {
  const start = page.pageIndex * page.pageSize
  return rows.slice(start, start + page.pageSize)
}

export function isValidTotal(total: unknown): total is number {
  return typeof total === 'number' && Number.isFinite(total) && total >= 0
}

/** The sizes offered: given sizes plus the current one, without repeats, ascending. */
export function pageSizeOptions(sizes: readonly number[], current: number): number[] {
  return [...new Set([...sizes, current])].filter((n) => Number.isFinite(n) && n > 0).sort((a, b) => a - b)
}

export type PagePlace = number | 'ellipsis'

/** At most seven places: first, last, current ±1 and ellipses; five in a row near either end. */
export function pagePlaces(current: number, pageCount: number): PagePlace[] {
  if (pageCount <= 7) return Array.from({ length: pageCount }, (_, i) => i + 1)
  if (current <= 4) return [1, 2, 3, 4, 5, 'ellipsis', pageCount]
  if (current >= pageCount - 3) return [1, 'ellipsis', pageCount - 4, pageCount - 3, pageCount - 2, pageCount - 1, pageCount]
  return [1, 'ellipsis', current - 1, current, current + 1, 'ellipsis', pageCount]
}

/* ---------- columns ---------- */

export function isColumnVisible(column: TableColumn, visibility: TableVisibility | undefined): boolean {
  if (visibility && visibility[column.key] === false) return false
  if (column.children && column.children.length) return column.children.some((c) => isColumnVisible(c, visibility))
  return true
}

/** Visible columns, groups keeping only visible children and disappearing when none is left. */
export function visibleColumns<T>(columns: readonly TableColumn<T>[], visibility?: TableVisibility): TableColumn<T>[] {
  const out: TableColumn<T>[] = []
  for (const c of columns) {
    if (visibility && visibility[c.key] === false) continue
    if (c.children && c.children.length) {
      const kids = visibleColumns(c.children, visibility)
      if (kids.length) out.push({ ...c, children: kids })
    } else out.push(c)
  }
  return out
}

export function leafColumns<T>(columns: readonly TableColumn<T>[]): TableColumn<T>[] {
  const out: TableColumn<T>[] = []
  for (const c of columns) {
    if (c.children && c.children.length) out.push(...leafColumns(c.children))
    else out.push(c)
  }
  return out
}

/** "actions" is right; then the pinning lists; else the column's own `fixed`. */
export function columnPin(column: Pick<TableColumn, 'key' | 'fixed'>, pinning?: TablePinning): 'left' | 'right' | undefined {
  if (column.key === 'actions') return 'right'
  if (pinning?.left?.includes(column.key)) return 'left'
  if (pinning?.right?.includes(column.key)) return 'right'
  return column.fixed
}

export function columnAlign(column: Pick<TableColumn, 'key' | 'align'>): 'left' | 'center' | 'right' {
  return column.align ?? (column.key === 'actions' ? 'right' : 'left')
}

export interface HeaderCell<T = DataRow> {
  column: TableColumn<T>
  colSpan: number
  rowSpan: number
  leaf: boolean
}

function depthOf(columns: readonly TableColumn<any>[]): number {
  let d = 0
  for (const c of columns) d = Math.max(d, c.children && c.children.length ? 1 + depthOf(c.children) : 1)
  return d
}

/** Header rows: a group spans its leaves and one row; a leaf spans the rows down to the last one. */
export function headerRows<T>(columns: readonly TableColumn<T>[]): HeaderCell<T>[][] {
  const depth = depthOf(columns)
  const rows: HeaderCell<T>[][] = Array.from({ length: depth }, () => [])
  const walk = (list: readonly TableColumn<T>[], level: number) => {
    for (const c of list) {
      if (c.children && c.children.length) {
        rows[level].push({ column: c, colSpan: leafColumns(c.children).length, rowSpan: 1, leaf: false })
        walk(c.children, level + 1)
      } else rows[level].push({ column: c, colSpan: 1, rowSpan: depth - level, leaf: true })
    }
  }
  walk(columns, 0)
  return rows
}

export const CONTROL_COLUMN_WIDTH = 40

/** Left offsets of left-pinned leaf columns: 40 px per control column plus earlier leaf widths. */
export function leftOffsets<T>(leaves: readonly TableColumn<T>[], controlColumns: number, pinning?: TablePinning): Record<string, number> {
  const out: Record<string, number> = {}
  let offset = controlColumns * CONTROL_COLUMN_WIDTH
  for (const c of leaves) {
    if (columnPin(c, pinning) === 'left') out[c.key] = offset
    offset += c.width ?? c.minWidth ?? 0
  }
  return out
}

/* ---------- tree rows ---------- */

export interface ShownRow<T> {
  row: T
  key: string
  depth: number
}

export function expandRows<T>(
  rows: readonly T[],
  rowKey: (row: T) => string,
  expanded: TableExpanded | undefined,
  getChildren: ((row: T) => T[] | null | undefined) | undefined,
  sort: (rows: readonly T[]) => T[],
  depth = 0,
): ShownRow<T>[] {
  const out: ShownRow<T>[] = []
  for (const row of rows) {
    const key = rowKey(row)
    out.push({ row, key, depth })
    const open = expanded === true || (expanded && expanded[key])
    if (open && getChildren) {
      const kids = getChildren(row)
      if (kids && kids.length) out.push(...expandRows(sort(kids), rowKey, expanded, getChildren, sort, depth + 1))
    }
  }
  return out
}

/** Flips one row in the expanded model; `true` (all) starts from an empty map. */
export function toggleExpanded(expanded: TableExpanded | undefined, key: string): Record<string, boolean> {
  const base = expanded === true || !expanded ? {} : { ...expanded }
  const isOpen = expanded === true ? true : !!(expanded && expanded[key])
  base[key] = !isOpen
  return base
}

/** Header checkbox state over the selectable shown rows. */
export function headerCheckState(keys: readonly string[], selection: TableSelection): boolean | 'indeterminate' {
  if (!keys.length) return false
  const n = keys.filter((k) => selection[k]).length
  if (n === 0) return false
  return n === keys.length ? true : 'indeterminate'
}

/** Cycles none → ascending → descending → none for one column. */
export function nextSorting(sorting: readonly TableSort[], id: string): TableSort[] {
  const cur = sorting.find((s) => s.id === id)
  if (!cur) return [{ id, desc: false }]
  if (!cur.desc) return [{ id, desc: true }]
  return []
}
