import { computed, reactive, watchEffect, type ComputedRef } from 'vue'
import { CalendarDate, parseDate } from '@internationalized/date'
import { kitShowApiError } from '../lib/bridge'
import { deepEqual } from './equal'
import { plainCopy } from './tableLoader'

export interface FilterOption {
  label: string
  value: any
  disabled?: boolean
}

export interface CascaderNode {
  label: string
  field?: string
  value?: any
  children?: CascaderNode[]
  selectable?: boolean
}

export type FilterType = 'select' | 'radio' | 'input' | 'number-range' | 'date-range' | 'cascader'
type OptionsSource = FilterOption[] | (() => FilterOption[] | Promise<FilterOption[]>)

export interface FilterSchemaItem {
  type: FilterType
  field?: string
  fields?: string[]
  label?: string
  placeholder?: string | { start?: string; end?: string }
  options?: OptionsSource | (() => CascaderNode[] | Promise<CascaderNode[]>)
  after?: (options: FilterOption[]) => FilterOption[]
  multiple?: boolean
  action?: { label: string; onSelect: () => void }
  fixed?: boolean
  event?: 'input' | string
  min?: number
  max?: number
  validation?: (values: Record<string, any>) => unknown
  months?: number
  dependsOn?: string
  more?: boolean
  clear?: boolean
}

export interface FilterItemState {
  fields: string[]
  key: string
  label: string
  loading: boolean
  options: any[]
  schema: FilterSchemaItem
}

/* ---------- values by path ---------- */

export function isEmptyValue(value: unknown): boolean {
  return value === null || value === undefined || value === '' || (Array.isArray(value) && value.length === 0)
}

export function getPath(obj: any, path: string | undefined): any {
  if (!path) return undefined
  let cur = obj
  for (const step of path.split('.')) {
    if (cur === null || cur === undefined || typeof cur !== 'object') return undefined
    cur = cur[step]
  }
  return cur
}

export function setPath(obj: any, path: string, value: unknown): void {
  const steps = path.split('.')
  let cur = obj
  for (let i = 0; i < steps.length - 1; i++) {
    const s = steps[i]
    if (cur[s] === null || typeof cur[s] !== 'object') cur[s] = {}
    cur = cur[s]
  }
  cur[steps[steps.length - 1]] = value
}

export function unsetPath(obj: any, path: string): void {
  const steps = path.split('.')
  let cur = obj
  for (let i = 0; i < steps.length - 1; i++) {
    cur = cur?.[steps[i]]
    if (cur === null || cur === undefined || typeof cur !== 'object') return
  }
  delete cur[steps[steps.length - 1]]
}

/** Value names of an item: `fields`, else `field` (for "input" the default is "keyword"). */
export function itemFields(item: FilterSchemaItem): string[] {
  if (item.fields && item.fields.length) return [...item.fields]
  if (item.field) return [item.field]
  return item.type === 'input' ? ['keyword'] : []
}

/** Label: given, else the placeholder without a leading "请输入"/"请选择", else the first name up to its first point. */
export function deriveLabel(item: FilterSchemaItem): string {
  if (item.label) return item.label
  const ph = typeof item.placeholder === 'string' ? item.placeholder : item.placeholder?.start
  if (ph) return ph.replace(/^(请输入|请选择)/, '')
  const first = itemFields(item)[0] ?? ''
  return first.split('.')[0]
}

/**
 * Flattens nested filter values into dotted keys ({attribute: {"1": "x"}} → {"attribute.1": "x"}),
 * the form query parameters need; lists and other values are kept as they are.
 */
export function flattenParams(values: Record<string, unknown>, prefix = ''): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const [k, v] of Object.entries(values ?? {})) {
    const key = prefix ? `${prefix}.${k}` : k
    if (v && typeof v === 'object' && !Array.isArray(v) && !(v instanceof Date))
      Object.assign(out, flattenParams(v as Record<string, unknown>, key))
    else out[key] = v
  }
  return out
}

/* ---------- chip text ---------- */

/** Picked cascader path: first matching sibling wins; a node without field matches through a descendant. */
export function pickedCascaderPath(nodes: readonly CascaderNode[] | undefined, values: any): CascaderNode[] {
  for (const node of nodes ?? []) {
    const below = pickedCascaderPath(node.children, values)
    if (node.field) {
      if (!isEmptyValue(getPath(values, node.field)) && String(getPath(values, node.field)) === String(node.value)) return [node, ...below]
    } else if (below.length) return [node, ...below]
  }
  return []
}

function optionLabel(options: readonly FilterOption[] | undefined, value: unknown): string {
  const hit = (options ?? []).find((o) => o.value === value || String(o.value) === String(value))
  return hit ? hit.label : String(value)
}

export function rangeText(start: unknown, end: unknown): string {
  const hs = !isEmptyValue(start)
  const he = !isEmptyValue(end)
  if (hs && he) return `${start} ~ ${end}`
  if (hs) return `≥ ${start}`
  if (he) return `≤ ${end}`
  return ''
}

export function filterChipText(item: Pick<FilterItemState, 'schema' | 'fields' | 'options'>, values: any): string {
  const type = item.schema.type
  if (type === 'cascader')
    return pickedCascaderPath(item.options as CascaderNode[], values)
      .map((n) => n.label)
      .join(' / ')
  if (type === 'number-range' || type === 'date-range') return rangeText(getPath(values, item.fields[0]), getPath(values, item.fields[1]))
  const v = getPath(values, item.fields[0])
  if (type === 'input') return isEmptyValue(v) ? '' : String(v)
  const list = Array.isArray(v) ? v : [v]
  return list
    .filter((x) => !isEmptyValue(x))
    .map((x) => optionLabel(item.options as FilterOption[], x))
    .join('、')
}

/* ---------- editors ---------- */

export function boundsMessage(min?: number, max?: number): string {
  return `请输入 ${min ?? '-∞'} ~ ${max ?? '+∞'} 之间的数字`
}

/**
 * Checks a number range before storing: a number outside the bounds gives the bounds message;
 * with both ends set the item's validation must return true, else its text or "区间范围无效".
 */
export function validateNumberRange(
  item: FilterSchemaItem,
  fields: string[],
  values: any,
  start: number | null | undefined,
  end: number | null | undefined,
): string | null {
  for (const n of [start, end]) {
    if (n === null || n === undefined || Number.isNaN(n)) continue
    if ((item.min !== undefined && n < item.min) || (item.max !== undefined && n > item.max)) return boundsMessage(item.min, item.max)
  }
  const hasStart = start !== null && start !== undefined && !Number.isNaN(start)
  const hasEnd = end !== null && end !== undefined && !Number.isNaN(end)
  if (hasStart && hasEnd && item.validation) {
    const copy = plainCopy(values ?? {})
    setPath(copy, fields[0], start)
    setPath(copy, fields[1], end)
    const result = item.validation(copy)
    if (result !== true) return typeof result === 'string' ? result : '区间范围无效'
  }
  return null
}

/**
 * The longest span, in days, for a date range limited to `months` months from its first date:
 * up to the same date `months` months later (clamped to the month's end), counted inclusively.
 */
export function maximumDaysFor(start: CalendarDate, months: number): number {
  const end = start.add({ months })
  return end.compare(start) + 1
}

export function parseDay(text: unknown): CalendarDate | undefined {
  if (typeof text !== 'string' || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return undefined
  try {
    const d = parseDate(text)
    return d.toString() === text ? d : undefined
  } catch {
    return undefined
  }
}

/* ---------- controller ---------- */

export interface FilterSchemaOptions {
  initValues?: Record<string, any>
  state?: Record<string, any>
  onSearch?: (values: Record<string, any>) => void
}

export interface FilterSchemaController {
  items: FilterItemState[]
  state: Record<string, any>
  search: () => void
  change: (item: FilterItemState) => void
  clearItem: (item: FilterItemState) => void
  clearAll: () => void
  apply: (patch: Record<string, any>) => void
  readonly dirty: boolean
  hasValue: (item: FilterItemState) => boolean
  blockedBy: (item: FilterItemState) => string | undefined
  pickCascader: (item: FilterItemState, path: CascaderNode[]) => void
}

function deepMerge(target: any, source: any): any {
  for (const [k, v] of Object.entries(source ?? {})) {
    if (v && typeof v === 'object' && !Array.isArray(v) && target[k] && typeof target[k] === 'object' && !Array.isArray(target[k]))
      deepMerge(target[k], v)
    else if (!(k in target)) target[k] = plainCopy(v)
  }
  return target
}

export const FILTER_SEARCH_DELAY = 300

/** The filter controller: values, option lists, dependent clearing and the debounced search. */
export function useFilterSchema(schema: FilterSchemaItem[] | (() => FilterSchemaItem[]), options: FilterSchemaOptions = {}) {
  const initValues = plainCopy(options.initValues ?? {})
  const state = (options.state ?? reactive({})) as Record<string, any>
  deepMerge(state, initValues)

  const changeListeners: ((e: { item: FilterItemState; values: Record<string, any> }) => void)[] = []
  const clearListeners: (() => void)[] = []
  const searchListeners: ((values: Record<string, any>) => void)[] = []
  if (options.onSearch) searchListeners.push(options.onSearch)

  const stateByKey = new Map<string, FilterItemState>()
  const readSchema = typeof schema === 'function' ? schema : () => schema

  const items: ComputedRef<FilterItemState[]> = computed(() => {
    const list = readSchema() ?? []
    const next: FilterItemState[] = []
    for (const s of list) {
      const fields = itemFields(s)
      const key = fields.join(',')
      let st = stateByKey.get(key)
      if (!st) {
        st = reactive({
          fields,
          key,
          label: deriveLabel(s),
          loading: false,
          options: Array.isArray(s.options) ? s.options : [],
          schema: s,
        }) as FilterItemState
        stateByKey.set(key, st)
      } else {
        st.schema = s
        st.label = deriveLabel(s)
        st.fields = fields
        if (Array.isArray(s.options)) st.options = s.options
      }
      next.push(st)
    }
    return next
  })

  // Option functions run inside an effect so that they run again when what they read changes.
  const loaders = new Map<string, { stop: () => void; source: unknown }>()
  watchEffect(() => {
    const live = new Set<string>()
    for (const st of items.value) {
      const fn = st.schema.options
      if (typeof fn !== 'function') continue
      live.add(st.key)
      const prev = loaders.get(st.key)
      if (prev && prev.source === fn) continue
      prev?.stop()
      let ticket = 0
      const stop = watchEffect(() => {
        const mine = ++ticket
        let result: unknown
        try {
          result = (fn as () => unknown)()
        } catch (error) {
          kitShowApiError(error)
          return
        }
        const after = (list: any) => (st.schema.after && st.schema.type !== 'cascader' ? st.schema.after(list ?? []) : (list ?? []))
        if (result && typeof (result as Promise<unknown>).then === 'function') {
          st.loading = true
          ;(result as Promise<unknown>).then(
            (list) => {
              if (mine !== ticket) return
              st.options = after(list)
              st.loading = false
            },
            (error) => {
              if (mine !== ticket) return
              st.loading = false
              kitShowApiError(error)
            },
          )
        } else st.options = after(result)
      })
      loaders.set(st.key, { stop, source: fn })
    }
    for (const [key, l] of loaders)
      if (!live.has(key)) {
        l.stop()
        loaders.delete(key)
      }
  })

  function values(): Record<string, any> {
    const copy = plainCopy(state)
    for (const st of items.value) for (const f of st.fields) if (isEmptyValue(getPath(copy, f))) unsetPath(copy, f)
    return copy
  }

  let timer: ReturnType<typeof setTimeout> | undefined
  function search() {
    if (timer) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = undefined
      const v = values()
      for (const l of searchListeners) l(v)
    }, FILTER_SEARCH_DELAY)
  }

  function unsetItem(st: FilterItemState) {
    for (const f of st.fields) unsetPath(state, f)
  }

  function clearDependents(names: string[], seen = new Set<string>()) {
    for (const st of items.value) {
      if (!st.schema.dependsOn || !names.includes(st.schema.dependsOn) || seen.has(st.key)) continue
      seen.add(st.key)
      unsetItem(st)
      clearDependents(st.fields, seen)
    }
  }

  function change(item: FilterItemState) {
    clearDependents(item.fields)
    const v = values()
    for (const l of changeListeners) l({ item, values: v })
    search()
  }

  function clearItem(item: FilterItemState) {
    unsetItem(item)
    change(item)
  }

  function replaceState(next: Record<string, any>) {
    for (const k of Object.keys(state)) delete state[k]
    Object.assign(state, next)
  }

  function clearAll() {
    replaceState(plainCopy(initValues))
    for (const l of clearListeners) l()
    search()
  }

  function apply(patch: Record<string, any>) {
    replaceState(plainCopy(initValues))
    for (const [path, v] of Object.entries(patch ?? {})) setPath(state, path, plainCopy(v))
    search()
  }

  const dirty = computed(() =>
    items.value.some((st) =>
      st.fields.some((f) => {
        const a = getPath(state, f)
        const b = getPath(initValues, f)
        if (isEmptyValue(a) && isEmptyValue(b)) return false
        return !deepEqual(plainCopy(a), b)
      }),
    ),
  )

  function hasValue(item: FilterItemState) {
    return item.fields.some((f) => !isEmptyValue(getPath(state, f)))
  }

  function blockedBy(item: FilterItemState): string | undefined {
    const dep = item.schema.dependsOn
    if (!dep || !isEmptyValue(getPath(state, dep))) return undefined
    return items.value.find((st) => st.fields.includes(dep))?.label ?? dep
  }

  function pickCascader(item: FilterItemState, path: CascaderNode[]) {
    unsetItem(item)
    for (const node of path) if (node.field) setPath(state, node.field, node.value)
    change(item)
  }

  const filterSchema = reactive({
    items,
    state,
    search,
    change,
    clearItem,
    clearAll,
    apply,
    dirty,
    hasValue,
    blockedBy,
    pickCascader,
  }) as unknown as FilterSchemaController

  return {
    filterSchema,
    values,
    search,
    state,
    clear: clearAll,
    onChange: (fn: (e: { item: FilterItemState; values: Record<string, any> }) => void) => changeListeners.push(fn),
    onClear: (fn: () => void) => clearListeners.push(fn),
    onSearch: (fn: (values: Record<string, any>) => void) => searchListeners.push(fn),
  }
}
