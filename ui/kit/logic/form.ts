/* Rules of the form engine: starting values, normalisation, validation, collection, layout. */

export interface BusinessFormOption {
  label: string
  value: any
  disabled?: boolean
  scope?: any
}

export interface BusinessFormField {
  name: string
  label: string
  section?: string
  type?: string
  required?: boolean
  requiredOnIntake?: boolean
  requiredOnListing?: boolean
  optionalValue?: boolean
  disabled?: boolean
  hidden?: boolean
  initialValue?: any
  description?: string
  placeholder?: string
  options?: BusinessFormOption[]
  dependsOn?: string
  chips?: boolean
  inline?: boolean
  wide?: boolean
  integer?: boolean
  min?: number
  max?: number
  minLength?: number
  maxLength?: number
  /** The text input takes no more than `maxLength` characters. */
  capped?: boolean
  step?: number
  accountId?: string
}

export type PreviewPhase = 'intake' | 'listing'

export const NONE = '__none'
export const DEFAULT_SECTION_GROUP = '账号资料'
export const LEVEL_SELECT_LIMIT = 100

export const MESSAGES = {
  required: (label: string) => `请填写${label}`,
  step: '此步骤必填',
  length: '请输入符合长度要求的内容',
  range: '请输入符合范围要求的数字',
}

/**
 * Starting value of a field: `initial` entry, else `initialValue`, else null for optional fields,
 * true for switches, "__none" for selects, the empty text otherwise. Number fields start empty
 * (null) so that an untouched required number is reported rather than collected as 0.
 */
export function startingValue(field: BusinessFormField, initial?: Record<string, any>): any {
  if (initial && initial[field.name] !== undefined) return initial[field.name]
  if (field.initialValue !== undefined) return field.initialValue
  if (field.optionalValue) return null
  switch (field.type) {
    case 'switch':
      return true
    case 'number':
      return null
    case 'select':
      return NONE
    default:
      return ''
  }
}

export function startingValues(fields: readonly BusinessFormField[], initial?: Record<string, any>): Record<string, any> {
  const out: Record<string, any> = {}
  for (const f of fields) out[f.name] = startingValue(f, initial)
  return out
}

export function normalizeValue(field: BusinessFormField, value: any): any {
  const v = value === undefined ? field.initialValue : value
  const blank = v === NONE || v === '' || (typeof v === 'number' && Number.isNaN(v))
  if (field.optionalValue) {
    if (blank || v === undefined) return null
    return v
  }
  if (blank) return ''
  if (v === undefined && field.type === 'number') return ''
  return v
}

export function isEmptyFormValue(v: any): boolean {
  return v === null || v === undefined || v === NONE || (typeof v === 'string' && v.trim() === '') || (Array.isArray(v) && v.length === 0)
}

export function codePointLength(text: string): number {
  let n = 0
  for (const _ of text) n++
  return n
}

function stepRequired(field: BusinessFormField, phase?: PreviewPhase): boolean {
  return (phase === 'intake' && !!field.requiredOnIntake) || (phase === 'listing' && !!field.requiredOnListing)
}

function sameValue(a: any, b: any): boolean {
  if (Array.isArray(a) && Array.isArray(b)) return a.length === b.length && a.every((x, i) => sameValue(x, b[i]))
  return a === b
}

/** At most one message for a field; disabled fields are not validated. */
export function validateField(field: BusinessFormField, raw: any, phase?: PreviewPhase): string | undefined {
  if (field.disabled) return undefined
  const v = normalizeValue(field, raw)
  const step = stepRequired(field, phase)
  if ((field.required || step) && isEmptyFormValue(v)) return step ? MESSAGES.step : MESSAGES.required(field.label)
  if (v === null || v === NONE) return undefined
  if (field.initialValue !== undefined && sameValue(v, field.initialValue)) return undefined
  if (typeof v === 'string') {
    if (field.type === 'number') {
      if (v === '') return undefined
    } else {
      const len = codePointLength(v)
      if ((field.minLength !== undefined && len < field.minLength) || (field.maxLength !== undefined && len > field.maxLength))
        return MESSAGES.length
      return undefined
    }
  }
  if (typeof v === 'number' || (field.type === 'number' && typeof v === 'string')) {
    const n = Number(v)
    if (!Number.isFinite(n)) return MESSAGES.range
    if ((field.min !== undefined && n < field.min) || (field.max !== undefined && n > field.max) || (field.integer && !Number.isInteger(n)))
      return MESSAGES.range
  }
  return undefined
}

export function validateAll(
  fields: readonly BusinessFormField[],
  values: Record<string, any>,
  phase?: PreviewPhase,
): Record<string, string> {
  const errors: Record<string, string> = {}
  for (const f of fields) {
    const m = validateField(f, values[f.name], phase)
    if (m) errors[f.name] = m
  }
  return errors
}

/** Collected values: every field that is not disabled (hidden ones included), normalised. */
export function collectValues(fields: readonly BusinessFormField[], values: Record<string, any>): Record<string, any> {
  const out: Record<string, any> = {}
  for (const f of fields) if (!f.disabled) out[f.name] = normalizeValue(f, values[f.name])
  return out
}

/** A whole-number field with a max whose range from min (default 0) holds at most 100 values. */
export function isLevelSelect(field: BusinessFormField): boolean {
  if (field.type !== 'number' || !field.integer || field.max === undefined) return false
  const min = field.min ?? 0
  return field.max - min + 1 <= LEVEL_SELECT_LIMIT && field.max >= min
}

export function levelOptions(field: BusinessFormField): BusinessFormOption[] {
  const min = field.min ?? 0
  const out: BusinessFormOption[] = []
  for (let n = min; n <= (field.max ?? min); n++) out.push({ label: `Lv.${n}`, value: n })
  return out
}

/** The number step: given, else 1 for whole numbers, else 0.01. */
export function numberStep(field: BusinessFormField): number {
  return field.step ?? (field.integer ? 1 : 0.01)
}

/** Options offered: when `dependsOn` is set, only those whose scope equals that field's value. */
export function scopedOptions(field: BusinessFormField, values: Record<string, any>): BusinessFormOption[] {
  const options = field.options ?? []
  if (!field.dependsOn) return options
  const dep = values[field.dependsOn]
  return options.filter(
    (o) => o.scope === dep || (o.scope !== undefined && dep !== undefined && dep !== null && String(o.scope) === String(dep)),
  )
}

export function isChipField(field: BusinessFormField): boolean {
  return field.type === 'checkbox_group' || !!field.chips
}

/** Whether a field takes a full row in the dense layout. */
export function isFullRow(field: BusinessFormField, readonly: boolean, value?: any): boolean {
  if (field.type === 'textarea' || field.type === 'image') return true
  if (readonly && field.type === 'checkbox_group') return !isEmptyFormValue(value) && !field.inline
  return isChipField(field) && !field.inline
}

export function columnSpan(field: BusinessFormField): 1 | 2 {
  return field.type === 'multi_select' || field.type === 'radio' || field.wide ? 2 : 1
}

export function splitSection(section: string | undefined): { group: string; name: string } {
  const s = section ?? ''
  const at = s.lastIndexOf(' / ')
  if (at < 0) return { group: DEFAULT_SECTION_GROUP, name: s }
  return { group: s.slice(0, at), name: s.slice(at + 3) }
}

export interface DenseSection {
  key: string
  section: string
  group: string
  name: string
  fields: BusinessFormField[]
}

/** Runs of consecutive visible fields with the same section; full-row fields after the others. */
export function denseSections(fields: readonly BusinessFormField[], readonly: boolean, values: Record<string, any> = {}): DenseSection[] {
  const out: DenseSection[] = []
  for (const f of fields) {
    if (f.hidden) continue
    const last = out[out.length - 1]
    if (last && last.section === (f.section ?? '')) last.fields.push(f)
    else {
      const { group, name } = splitSection(f.section)
      out.push({ key: `${out.length}:${f.section ?? ''}`, section: f.section ?? '', group, name, fields: [f] })
    }
  }
  for (const s of out) {
    const normal = s.fields.filter((f) => !isFullRow(f, readonly, values[f.name]))
    const full = s.fields.filter((f) => isFullRow(f, readonly, values[f.name]))
    s.fields = [...normal, ...full]
  }
  return out
}

/** Fill counter of a section: fields that are neither disabled nor switches nor checkboxes. */
export function fillCounts(fields: readonly BusinessFormField[], values: Record<string, any>): { filled: number; total: number } {
  const counted = fields.filter((f) => !f.disabled && f.type !== 'switch' && f.type !== 'checkbox')
  const filled = counted.filter((f) => !isEmptyFormValue(normalizeValue(f, values[f.name]))).length
  return { filled, total: counted.length }
}

/** Navigation groups in order of first appearance, then the slot section, then the extra sections. */
export function navigationGroups(sections: readonly DenseSection[], slotSection?: string, extraSections: readonly string[] = []): string[] {
  const out: string[] = []
  for (const s of sections) if (!out.includes(s.group)) out.push(s.group)
  if (slotSection && !out.includes(slotSection)) out.push(slotSection)
  for (const e of extraSections) if (!out.includes(e)) out.push(e)
  return out
}

/* ---------- chip group ---------- */

export const CHIP_SEARCH_ABOVE = 20
export const CHIP_COLLAPSE_AT = 21

export function chosenChipValues(value: any): string[] {
  if (Array.isArray(value)) return value.map((v) => String(v))
  if (value === null || value === undefined || value === '' || value === NONE) return []
  return [String(value)]
}

export function visibleChipOptions<T extends { label: string; value: any }>(
  options: readonly T[],
  search: string,
  expanded: boolean,
  chosen: readonly string[],
) {
  const q = search.trim().toLowerCase()
  const matching = q ? options.filter((o) => o.label.toLowerCase().includes(q)) : options.slice()
  if (q || matching.length <= CHIP_COLLAPSE_AT || expanded)
    return {
      shown: matching,
      hidden: q || matching.length <= CHIP_COLLAPSE_AT ? 0 : matching.length - CHIP_COLLAPSE_AT,
      collapsible: !q && matching.length > CHIP_COLLAPSE_AT,
    }
  const shown = matching.filter((o, i) => i < CHIP_COLLAPSE_AT || chosen.includes(String(o.value)))
  return { shown, hidden: matching.length - CHIP_COLLAPSE_AT, collapsible: true }
}

export function toggleChip(value: any, option: any, single: boolean): any {
  const v = String(option)
  if (single) return chosenChipValues(value).includes(v) ? null : option
  const list = chosenChipValues(value)
  const next = list.includes(v) ? list.filter((x) => x !== v) : [...list, v]
  return next.length ? next : null
}

/* ---------- read-only text ---------- */

export const PASSWORD_MASK = '••••••••'
