import { CONTROL_TYPES } from '@/core'
import type {
  AttributeControlType,
  AttributeDefinition,
  AttributeForm,
  AttributeGroup,
  AttributeOption,
  AttributeRules,
  AttributeValueType,
} from './types'

export const ATTRIBUTE_CONTROL_TYPES = Object.fromEntries(
  CONTROL_TYPES.map((t) => [t.key, { label: t.label, valueType: t.valueType }]),
) as Record<AttributeControlType, { label: string; valueType: AttributeValueType }>

export const ATTRIBUTE_CONTROL_KEYS = Object.keys(ATTRIBUTE_CONTROL_TYPES) as AttributeControlType[]

export function valueTypeOf(control: string): AttributeValueType | undefined {
  return ATTRIBUTE_CONTROL_TYPES[control as AttributeControlType]?.valueType
}

export function isChoiceControl(control: string): boolean {
  const v = valueTypeOf(control)
  return v === 'option' || v === 'option_list'
}

export function optionLabel(option: Pick<AttributeOption, 'label' | 'category'>, emptyLabel = ''): string {
  const label = option.label || emptyLabel
  const category = (option.category ?? '').trim()
  return category ? `${category} / ${label}` : label
}

/** A generated field of the form engine (the engine's field descriptor, less what we never set). */
export interface AttributeFormField {
  name: string
  label: string
  section: string
  type: string
  optionalValue: true
  initialValue: unknown
  requiredOnIntake: boolean
  requiredOnListing: boolean
  disabled?: boolean
  description?: string
  integer?: boolean
  min?: number
  max?: number
  minLength?: number
  maxLength?: number
  step?: number
  options?: { label: string; value: string; disabled?: boolean }[]
}

function isPresent(value: unknown): boolean {
  return value !== null && value !== undefined
}

function holds(value: unknown, id: string): boolean {
  if (Array.isArray(value)) return value.some((v) => String(v) === id)
  return isPresent(value) && String(value) === id
}

/** Turns an attribute form into fields of the form engine. */
export function buildAttributeFields(
  form: AttributeForm | null | undefined,
  values: Record<string, unknown> = {},
  filterMode = false,
): AttributeFormField[] {
  if (!form) return []
  const groups: (AttributeGroup & { implicit?: true })[] = [
    { id: '', name: '', sortOrder: -1, enabled: true, implicit: true },
    ...form.groups,
  ]
  const fields: AttributeFormField[] = []
  for (const group of groups) {
    for (const def of form.definitions) {
      if ((def.groupId ?? '') !== group.id) continue
      const value = values[def.id]
      const active = group.enabled && def.enabled
      const include = filterMode ? active && def.filterable : active || isPresent(value)
      if (!include) continue
      fields.push(buildField(def, group, form.options, value, filterMode, !active))
    }
  }
  return fields
}

function buildField(
  def: AttributeDefinition,
  group: AttributeGroup & { implicit?: true },
  allOptions: AttributeOption[],
  value: unknown,
  filterMode: boolean,
  inactive: boolean,
): AttributeFormField {
  let type: string = def.controlType
  if (filterMode && (type === 'checkbox_group' || type === 'multi_select')) type = 'select'
  const rules: AttributeRules = def.rules ?? {}
  const description = [
    def.helpText ?? '',
    def.unit ?? '',
    ...(filterMode ? [] : [def.requiredOnIntake ? '入库必填' : '', def.requiredOnListing ? '上架必填' : '']),
  ]
    .filter((part) => part)
    .join(' · ')
  const field: AttributeFormField = {
    name: `attribute_${def.id}`,
    label: inactive ? `${def.label}（已停用）` : def.label,
    section: group.implicit ? '游戏资料' : `游戏资料 / ${group.name}`,
    type,
    optionalValue: true,
    initialValue: value ?? null,
    requiredOnIntake: Boolean(def.requiredOnIntake),
    requiredOnListing: Boolean(def.requiredOnListing),
  }
  if (inactive) field.disabled = true
  if (description) field.description = description
  if (!filterMode) {
    if (rules.integer) field.integer = true
    if (typeof rules.min === 'number') field.min = rules.min
    if (typeof rules.max === 'number') field.max = rules.max
    if (typeof rules.minLength === 'number') field.minLength = rules.minLength
    if (typeof rules.maxLength === 'number') field.maxLength = rules.maxLength
    field.step = rules.integer ? 1 : 0.01
  }
  if (isChoiceControl(def.controlType)) {
    field.options = allOptions
      .filter((o) => o.attributeId === def.id && (o.enabled || holds(value, o.id)))
      .map((o) => {
        const label = optionLabel(o)
        return o.enabled ? { label, value: o.id } : { label: `${label}（已停用）`, value: o.id, disabled: true }
      })
  }
  return field
}

/** "Lv.n" options for small whole-number ranges, else nothing. */
export function attributeLevelOptions(
  rules: AttributeRules | null | undefined,
  limit = 20,
): { label: string; value: string }[] | undefined {
  if (!rules || rules.integer !== true || typeof rules.max !== 'number') return undefined
  const min = typeof rules.min === 'number' ? rules.min : 0
  const max = rules.max
  if (max < min) return undefined
  const first = Math.ceil(min)
  const last = Math.floor(max)
  const count = last - first + 1
  if (count > limit || count <= 0) return undefined
  const out: { label: string; value: string }[] = []
  for (let n = first; n <= last; n++) out.push({ label: `Lv.${n}`, value: String(n) })
  return out
}

/** Display text of an attribute value. */
export function attributeValueText(value: unknown, options: readonly { label: string; value: unknown }[] = []): string {
  const labelOf = (item: unknown) => {
    const match = options.find((o) => o.value === item || String(o.value) === String(item))
    return match ? match.label : String(item)
  }
  if (Array.isArray(value)) return value.length ? value.map(labelOf).join('、') : '无选项'
  if (value === true) return '是'
  if (value === false) return '否'
  if (value === null || value === undefined) return ''
  return labelOf(value)
}
