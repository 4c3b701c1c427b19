// The attribute designer's working copy: groups and fields side by side, each
// with a JSON snapshot of what the service last confirmed.
import { ATTRIBUTE_CONTROL_TYPES, isChoiceControl, valueTypeOf } from '../attributes'
import type { AttributeControlType, AttributeDefinition, AttributeForm, AttributeGroup, AttributeOption, AttributeResource } from '../types'

export interface OptionRow {
  key: string
  data: AttributeOption
  saved?: string
}

export interface GroupRow {
  kind: 'group'
  key: string
  data: AttributeGroup
  saved?: string
}

export interface FieldRow {
  kind: 'field'
  key: string
  data: AttributeDefinition
  saved?: string
  options: OptionRow[]
}

export type DesignerRow = GroupRow | FieldRow

export function newId(): string {
  const c = globalThis.crypto
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  const bytes = new Uint8Array(16)
  if (c && typeof c.getRandomValues === 'function') c.getRandomValues(bytes)
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256)
  bytes[6] = (bytes[6] & 0x0f) | 0x40
  bytes[8] = (bytes[8] & 0x3f) | 0x80
  const hex = [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

const clone = <T>(value: T): T => JSON.parse(JSON.stringify(value)) as T
const snapshot = (value: unknown) => JSON.stringify(value)

export function rowsFromForm(form: AttributeForm): DesignerRow[] {
  const rows: DesignerRow[] = []
  for (const group of form.groups) rows.push({ kind: 'group', key: group.id, data: clone(group), saved: snapshot(group) })
  for (const def of form.definitions) {
    const data = clone(def)
    if (!data.rules || typeof data.rules !== 'object') data.rules = {}
    if (data.groupId == null) data.groupId = ''
    rows.push({
      kind: 'field',
      key: def.id,
      data,
      saved: snapshot(data),
      options: form.options.filter((o) => o.attributeId === def.id).map((o) => ({ key: o.id, data: clone(o), saved: snapshot(o) })),
    })
  }
  return rows
}

const bySort = <T extends { data: { sortOrder: number; id: string } }>(a: T, b: T) =>
  a.data.sortOrder - b.data.sortOrder || (a.data.id < b.data.id ? -1 : a.data.id > b.data.id ? 1 : 0)

export function formFromRows(rows: readonly DesignerRow[]): AttributeForm {
  const groups = rows.filter((r): r is GroupRow => r.kind === 'group')
  const fields = rows.filter((r): r is FieldRow => r.kind === 'field')
  return {
    groups: [...groups].sort(bySort).map((r) => r.data),
    definitions: [...fields].sort(bySort).map((r) => r.data),
    options: fields
      .flatMap((f) => f.options)
      .sort(bySort)
      .map((o) => o.data),
  }
}

export function isChanged(row: { data: unknown; saved?: string }): boolean {
  return row.saved === undefined || snapshot(row.data) !== row.saved
}

export function isDirty(rows: readonly DesignerRow[]): boolean {
  return rows.some((r) => isChanged(r) || (r.kind === 'field' && r.options.some(isChanged)))
}

export const groupRows = (rows: readonly DesignerRow[]) => rows.filter((r): r is GroupRow => r.kind === 'group')
export const fieldRows = (rows: readonly DesignerRow[]) => rows.filter((r): r is FieldRow => r.kind === 'field')

function siblings(rows: readonly DesignerRow[], row: DesignerRow): DesignerRow[] {
  if (row.kind === 'group') return groupRows(rows)
  const groupId = row.data.groupId ?? ''
  return fieldRows(rows).filter((r) => (r.data.groupId ?? '') === groupId)
}

/** Next sortOrder among all groups (groupId undefined) or the fields of one group. */
export function nextSortOrder(rows: readonly DesignerRow[], kind: 'group' | 'field', groupId = ''): number {
  const list = kind === 'group' ? groupRows(rows) : fieldRows(rows).filter((r) => (r.data.groupId ?? '') === groupId)
  if (!list.length) return 0
  return Math.max(...list.map((r) => r.data.sortOrder)) + 1
}

/** Puts a row before the sibling with `beforeKey` (or at the end) and renumbers the siblings. */
export function placeRow(rows: readonly DesignerRow[], key: string, beforeKey?: string): void {
  const row = rows.find((r) => r.key === key)
  if (!row) return
  const others = siblings(rows, row)
    .filter((r) => r.key !== key)
    .sort(bySort)
  const at = beforeKey ? others.findIndex((r) => r.key === beforeKey) : -1
  if (at >= 0) others.splice(at, 0, row)
  else others.push(row)
  others.forEach((r, index) => {
    if (r.data.sortOrder !== index) r.data.sortOrder = index
  })
}

export function moveField(rows: readonly DesignerRow[], key: string, groupId: string, beforeKey?: string): void {
  if (beforeKey === key) return
  const row = rows.find((r) => r.key === key)
  if (!row || row.kind !== 'field') return
  if ((row.data.groupId ?? '') !== groupId) row.data.groupId = groupId
  placeRow(rows, key, beforeKey)
}

export function moveGroup(rows: readonly DesignerRow[], key: string, beforeKey?: string): void {
  if (beforeKey === key) return
  const row = rows.find((r) => r.key === key)
  if (!row || row.kind !== 'group') return
  placeRow(rows, key, beforeKey)
}

export function newGroupRow(rows: readonly DesignerRow[]): GroupRow {
  const id = newId()
  return { kind: 'group', key: id, data: { id, name: '新分组', sortOrder: nextSortOrder(rows, 'group'), enabled: true } }
}

export function newFieldRow(rows: readonly DesignerRow[], control: AttributeControlType, groupId = ''): FieldRow {
  const id = newId()
  return {
    kind: 'field',
    key: id,
    data: {
      id,
      groupId,
      code: `field_${id.replace(/-/g, '')}`,
      label: ATTRIBUTE_CONTROL_TYPES[control]?.label ?? '',
      controlType: control,
      rules: {},
      sortOrder: nextSortOrder(rows, 'field', groupId),
      enabled: true,
      requiredOnIntake: false,
      requiredOnListing: false,
      isPublic: false,
      filterable: false,
    },
    options: [],
  }
}

export function newOptionRow(field: FieldRow, label = '', sortOrder = field.options.length): OptionRow {
  const id = newId()
  return {
    key: id,
    data: { id, attributeId: field.data.id, code: `option_${id.replace(/-/g, '')}`, label, enabled: true, sortOrder },
  }
}

/** Copies a field (and its options) right after the original; answers the copy. */
export function copyField(rows: DesignerRow[], key: string): FieldRow | undefined {
  const source = rows.find((r) => r.key === key)
  if (!source || source.kind !== 'field') return undefined
  const groupId = source.data.groupId ?? ''
  const id = newId()
  const data: AttributeDefinition = {
    ...clone(source.data),
    id,
    code: `field_${id.replace(/-/g, '')}`,
    label: `${source.data.label}副本`,
    sortOrder: nextSortOrder(rows, 'field', groupId),
  }
  const copy: FieldRow = { kind: 'field', key: id, data, options: [] }
  copy.options = source.options.map((o, index) => {
    const row = newOptionRow(copy, o.data.label, index)
    row.data.enabled = o.data.enabled
    if (o.data.category !== undefined) row.data.category = o.data.category
    return row
  })
  rows.splice(rows.indexOf(source) + 1, 0, copy)
  const ordered = siblings(rows, source)
    .filter((r) => r.key !== id)
    .sort(bySort)
  const next = ordered[ordered.findIndex((r) => r.key === key) + 1]
  placeRow(rows, id, next?.key)
  return copy
}

/** Drops a row; a group takes its fields with it. */
export function removeRow(rows: DesignerRow[], key: string): void {
  const row = rows.find((r) => r.key === key)
  if (!row) return
  const drop = new Set([row.key])
  if (row.kind === 'group') for (const f of fieldRows(rows)) if ((f.data.groupId ?? '') === row.data.id) drop.add(f.key)
  for (let i = rows.length - 1; i >= 0; i--) if (drop.has(rows[i].key)) rows.splice(i, 1)
}

export function changeControlType(row: FieldRow, control: AttributeControlType): void {
  const before = valueTypeOf(row.data.controlType)
  const after = valueTypeOf(control)
  if (before !== after) row.data.rules = {}
  row.data.controlType = control
  if (after === 'image' || after === 'datetime') row.data.filterable = false
  if (after === 'image') row.data.isPublic = false
}

/** Lines of the batch pop-over that become new options (trimmed, non-empty, not yet present). */
export function batchOptionLabels(field: FieldRow, text: string): string[] {
  const seen = new Set(field.options.map((o) => (o.data.label ?? '').trim()))
  const out: string[] = []
  for (const line of text.split(/\r?\n/)) {
    const label = line.trim()
    if (!label || seen.has(label)) continue
    seen.add(label)
    out.push(label)
  }
  return out
}

/** Moves an option to another's position and renumbers all options 0, 1, 2 ... */
export function moveOption(field: FieldRow, fromKey: string, toKey: string): void {
  const ordered = [...field.options].sort(bySort)
  const from = ordered.findIndex((o) => o.key === fromKey)
  const to = ordered.findIndex((o) => o.key === toKey)
  if (from < 0 || to < 0 || from === to) return
  const [moved] = ordered.splice(from, 1)
  ordered.splice(to, 0, moved)
  ordered.forEach((o, index) => {
    if (o.data.sortOrder !== index) o.data.sortOrder = index
  })
}

const CODE = /^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$/
const validSort = (n: unknown) => typeof n === 'number' && Number.isInteger(n) && n >= 0 && n <= 1_000_000_000

/** The first validation failure of the working copy, or null. */
export function validateRows(rows: readonly DesignerRow[]): string | null {
  const groupIds = new Set(groupRows(rows).map((g) => g.data.id))
  const codes = new Set<string>()
  for (const row of rows) {
    if (row.kind === 'group') {
      if (!(row.data.name ?? '').trim()) return '请填写分组名称'
      if (!validSort(row.data.sortOrder)) return '排序须为 0–1000000000 的整数'
      continue
    }
    const d = row.data
    const prefix = d.label ? `${d.label}：` : ''
    if (!(d.label ?? '').trim()) return `${prefix}请填写字段名称`
    if (!validSort(d.sortOrder)) return `${prefix}排序须为 0–1000000000 的整数`
    if (row.options.length && !isChoiceControl(d.controlType)) return `${prefix}含有选项，不能改为非选项类型；请新增字段`
    const r = d.rules ?? {}
    const pairBad = (a?: number, b?: number) => typeof a === 'number' && typeof b === 'number' && a > b
    if (pairBad(r.min, r.max) || pairBad(r.minLength, r.maxLength)) return `${prefix}最小值不能大于最大值`
    if (!CODE.test(d.code ?? '')) return `${prefix}字段标识须为 1–64 位字母、数字、下划线或连字符`
    const lower = d.code.toLowerCase()
    if (codes.has(lower)) return `${prefix}字段标识重复`
    codes.add(lower)
    if (d.groupId && !groupIds.has(d.groupId)) return `${prefix}归属分组不存在`
    const optionCodes = new Set<string>()
    for (const o of row.options) {
      if (!validSort(o.data.sortOrder)) return `${prefix}选项排序须为 0–1000000000 的整数`
      if (!(o.data.label ?? '').trim()) return `${prefix}请填写选项名称`
      if (!CODE.test(o.data.code ?? '')) return `${prefix}选项标识格式无效`
      const lowerOption = o.data.code.toLowerCase()
      if (optionCodes.has(lowerOption)) return `${prefix}选项标识重复`
      optionCodes.add(lowerOption)
    }
  }
  return null
}

/** A group may not be deleted while a saved field's membership into or out of it is unsaved. */
export function groupDeleteBlocked(rows: readonly DesignerRow[], groupKey: string): boolean {
  const group = rows.find((r) => r.key === groupKey)
  if (!group || group.kind !== 'group') return false
  const id = group.data.id
  return fieldRows(rows).some((f) => {
    if (f.saved === undefined) return false
    const savedGroup = (JSON.parse(f.saved) as AttributeDefinition).groupId ?? ''
    const current = f.data.groupId ?? ''
    return savedGroup !== current && (savedGroup === id || current === id)
  })
}

export type SaveResource = (resource: AttributeResource, data: Record<string, unknown>, id?: string) => Promise<{ id: string }>

function withoutId<T extends { id: string }>(data: T): Record<string, unknown> {
  const { id: _id, ...rest } = data
  return rest
}

async function saveOne<T extends { id: string }>(
  row: { data: T; saved?: string },
  resource: AttributeResource,
  save: SaveResource,
): Promise<{ oldId: string; newId: string } | null> {
  if (!isChanged(row)) return null
  const oldId = row.data.id
  const answer = await save(resource, withoutId(row.data), row.saved === undefined ? undefined : oldId)
  const id = answer && typeof answer.id === 'string' && answer.id ? answer.id : oldId
  row.data.id = id
  row.saved = snapshot(row.data)
  return { oldId, newId: id }
}

/**
 * Saves the changed rows strictly one after another: groups first, then each
 * field followed by its options. A failure stops the run; what was saved keeps
 * its new id and snapshot so the next run continues with the rest.
 */
export async function saveRows(rows: readonly DesignerRow[], save: SaveResource): Promise<void> {
  for (const group of groupRows(rows)) {
    const result = await saveOne(group, 'groups', save)
    if (result && result.oldId !== result.newId)
      for (const f of fieldRows(rows)) if (f.data.groupId === result.oldId) f.data.groupId = result.newId
  }
  for (const field of fieldRows(rows)) {
    field.data.valueType = valueTypeOf(field.data.controlType)
    await saveOne(field, 'definitions', save)
    for (const option of field.options) {
      if (option.data.attributeId !== field.data.id) option.data.attributeId = field.data.id
      await saveOne(option, 'options', save)
    }
  }
}
