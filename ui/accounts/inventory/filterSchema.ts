// The inventory's filters: the schema for the kit's filter controller, the conversion between the
// page's flat map and the controller's nested state, and the smart box's suggestions.
import type { CascaderNode, FilterOption, FilterSchemaItem } from '@/kit'
import { attributeLevelOptions, optionLabel, resolveGameFieldSetting, valueTypeOf, vendorOptions } from '@/catalog'
import type { AttributeForm } from '@/catalog'
import { ACCOUNT_STATUSES, REAL_NAME_STATUSES, RECOVERY_STATUSES, STORE_STATES } from '../types'
import { dictionaryOptions, type DictionaryItemLike, type EmployeeLike, type ServerLike } from '../options'
import type { FlatFilters } from './tabs'

export type DictionaryShortcut = (type: 'recovery_channel' | 'account_tag' | 'distribution_tag') => void

export interface FilterGame {
  id: string
  name: string
  enabled?: boolean
  vendor?: string
  fieldSettings?: Record<string, unknown>
  accountTypes?: { code: string; name: string; enabled: boolean; sortOrder?: number }[]
}

export interface FilterSchemaContext {
  attributeForm: AttributeForm | null
  games: () => readonly FilterGame[]
  servers: () => readonly ServerLike[]
  employees: () => readonly EmployeeLike[]
  dictionary: () => readonly DictionaryItemLike[]
  gameId: string | undefined
  can: (key: string) => boolean
  isAdmin: boolean
  self: string
  platforms: () => readonly { id: string; name: string }[]
  openDictionary?: DictionaryShortcut
}

const words = (list: readonly string[]): FilterOption[] => list.map((w) => ({ label: w, value: w }))
const ATTRIBUTE_PREFIXES = ['attribute', 'attributeMin', 'attributeMax'] as const

/** Selectable regions and servers of a game: each enabled region, then its enabled servers as "{region} / {server}". */
export function serverFilterOptions(servers: readonly ServerLike[], gameId: string): FilterOption[] {
  const mine = servers.filter((s) => s.gameId === gameId && s.enabled)
  const regions = mine.filter((s) => !s.parentId)
  const out: FilterOption[] = []
  for (const r of regions) {
    out.push({ label: r.name, value: r.id })
    for (const s of mine.filter((x) => x.parentId === r.id && x.selectable !== false))
      out.push({ label: `${r.name} / ${s.name}`, value: s.id })
  }
  return out
}

function gameCascader(games: readonly FilterGame[]): CascaderNode[] {
  return games
    .filter((g) => g.enabled !== false)
    .map((g) => {
      const types = (g.accountTypes ?? []).filter((t) => t.enabled).sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0))
      const node: CascaderNode = { label: g.name, field: 'gameId', value: g.id }
      if (types.length) node.children = types.map((t) => ({ label: t.name, field: 'accountType', value: t.code }))
      return node
    })
}

function attributeFilters(form: AttributeForm | null): FilterSchemaItem[] {
  if (!form) return []
  const groups = new Map(form.groups.map((g) => [g.id, g]))
  const out: FilterSchemaItem[] = []
  const defs = [...form.definitions].sort((a, b) => a.sortOrder - b.sortOrder)
  for (const d of defs) {
    if (!d.enabled || !d.filterable) continue
    const group = d.groupId ? groups.get(d.groupId) : undefined
    if (d.groupId && group && !group.enabled) continue
    const kind = d.valueType ?? valueTypeOf(d.controlType)
    if (kind === 'datetime' || kind === 'image') continue
    const key = `attribute.${d.id}`
    if (kind === 'boolean')
      out.push({
        type: 'select',
        field: key,
        label: d.label,
        more: true,
        options: [
          { label: '是', value: 'true' },
          { label: '否', value: 'false' },
        ],
      })
    else if (kind === 'option' || kind === 'option_list') {
      const options = form.options
        .filter((o) => o.attributeId === d.id && o.enabled)
        .sort((a, b) => a.sortOrder - b.sortOrder)
        .map((o) => ({ label: optionLabel(o), value: o.id }))
      out.push({ type: 'select', field: key, label: d.label, more: true, options })
    } else if (kind === 'number') {
      const levels = attributeLevelOptions(d.rules)
      if (levels) out.push({ type: 'select', field: key, label: d.label, more: true, options: levels })
      else
        out.push({
          type: 'number-range',
          fields: [`attributeMin.${d.id}`, `attributeMax.${d.id}`],
          label: d.label,
          min: 0,
          more: true,
          placeholder: { start: '最低', end: '最高' },
        })
    } else out.push({ type: 'input', field: key, label: d.label, more: true, placeholder: `请输入${d.label}` })
  }
  return out
}

function range(fields: [string, string], label: string, start: string, end: string, message: string, more = false): FilterSchemaItem {
  return {
    type: 'number-range',
    fields,
    label,
    min: 0,
    more,
    placeholder: { start, end },
    validation: (v: Record<string, any>) => Number(v[fields[0]]) <= Number(v[fields[1]]) || message,
  }
}

/** The inventory's filter items, in bar order. */
export function accountFilterSchema(ctx: FilterSchemaContext): FilterSchemaItem[] {
  const dictAction = (type: 'recovery_channel' | 'account_tag' | 'distribution_tag') =>
    ctx.openDictionary ? { label: '管理标签和渠道', onSelect: () => ctx.openDictionary!(type) } : undefined
  const dict = (type: 'recovery_channel' | 'account_tag' | 'distribution_tag') => () =>
    dictionaryOptions(ctx.dictionary(), type).filter((o) => !o.disabled)
  const employees = () =>
    ctx
      .employees()
      .filter((e) => e.enabled !== false)
      .map((e) => ({ label: e.displayName || e.name || e.id, value: e.id }))
  const platforms = () => ctx.platforms().map((p) => ({ label: p.name, value: p.id }))
  const chosen = ctx.games().find((g) => g.id === ctx.gameId)
  const rebindShown = chosen
    ? resolveGameFieldSetting(chosen as never, 'rebindAt').visible
    : ctx
        .games()
        .filter((g) => g.enabled !== false)
        .some((g) => resolveGameFieldSetting(g as never, 'rebindAt').visible)
  const hasServers = !!ctx.gameId && ctx.servers().some((s) => s.gameId === ctx.gameId && s.enabled && s.selectable !== false)
  const cost = ctx.can('account.cost')

  const items: (FilterSchemaItem | false)[] = [
    { type: 'input', field: 'q', fixed: true, event: 'input', placeholder: '搜索编号、手机号、UID、账号、标题或外部编号', label: '搜索' },
    { type: 'cascader', fields: ['gameId', 'accountType'], label: '游戏', options: () => gameCascader(ctx.games()) },
    hasServers && { type: 'select', field: 'serverId', label: '区服', options: () => serverFilterOptions(ctx.servers(), ctx.gameId!) },
    { type: 'select', field: 'vendor', label: '所属厂商', options: () => vendorOptions(ctx.games() as never) },
    { type: 'select', field: 'accountStatus', label: '账号状态', options: words(ACCOUNT_STATUSES) },
    { type: 'select', field: 'realNameStatus', label: '实名状态', options: words(REAL_NAME_STATUSES) },
    rebindShown && {
      type: 'select',
      field: 'rebindCooldown',
      label: '换绑CD',
      options: [
        { label: 'CD 期内', value: 'active' },
        { label: '无CD', value: 'none' },
      ],
    },
    range(['minPrice', 'maxPrice'], '报价', '最低报价', '最高报价', '最低报价不可大于最高报价'),
    cost && range(['minCost', 'maxCost'], '回收价', '最低回收价', '最高回收价', '最低回收价不可大于最高回收价', true),
    range(['minSalePrice', 'maxSalePrice'], '出售价', '最低出售价', '最高出售价', '最低出售价不可大于最高出售价', true),
    { type: 'date-range', fields: ['createdFrom', 'createdTo'], label: '创建时间' },
    {
      type: 'select',
      field: 'createdBy',
      label: '创建人',
      more: true,
      options: () => [...(ctx.isAdmin ? [{ label: '租户', value: ctx.self }] : []), ...employees()],
    },
    {
      type: 'select',
      field: 'hasScreenshot',
      label: '有无截图',
      more: true,
      options: [
        { label: '有截图', value: '1' },
        { label: '无截图', value: '0' },
      ],
    },
    {
      type: 'select',
      field: 'hasPhone',
      label: '有无绑定手机',
      more: true,
      options: [
        { label: '有绑定手机', value: '1' },
        { label: '无绑定手机', value: '0' },
      ],
    },
    { type: 'select', field: 'recoveryStatus', label: '回收单', more: true, options: words(RECOVERY_STATUSES) },
    { type: 'select', field: 'recoveryEmployeeId', label: '回收客服', more: true, options: employees },
    {
      type: 'select',
      field: 'recoveryChannelId',
      label: '收号渠道',
      more: true,
      options: dict('recovery_channel'),
      action: dictAction('recovery_channel'),
    },
    { type: 'select', field: 'tagId', label: '账号标签', more: true, options: dict('account_tag'), action: dictAction('account_tag') },
    {
      type: 'select',
      field: 'distributionTagId',
      label: '分发标签',
      more: true,
      options: dict('distribution_tag'),
      action: dictAction('distribution_tag'),
    },
    { type: 'select', field: 'listingChannelId', label: '上架店铺', options: platforms },
    { type: 'select', field: 'channelState', label: '店铺状态', options: words(STORE_STATES) },
    { type: 'input', field: 'codes', label: '平台商品编号', placeholder: '可粘贴多个编号，空格、逗号或换行分隔，精确匹配' },
    { type: 'select', field: 'codeChannel', label: '编号所属平台', more: true, options: platforms },
    { type: 'select', field: 'reviewResult', label: '审核结果', more: true, options: words(['审核通过', '审核被拒']) },
    {
      type: 'select',
      field: 'dataIssue',
      label: '数据完整性',
      more: true,
      options: [
        ...(cost ? [{ label: '回收价缺失', value: 'cost-missing' }] : []),
        { label: '入库时间缺失', value: 'acquired-missing' },
        { label: '有待整理事项', value: 'organize' },
      ],
    },
    {
      type: 'select',
      field: 'dataSource',
      label: '数据来源',
      more: true,
      options: [
        { label: '本地录入', value: 'manual' },
        { label: '交易平台同步', value: 'sync' },
        { label: '客服系统', value: 'cs' },
      ],
    },
    ...attributeFilters(ctx.attributeForm),
  ]
  return items.filter((i): i is FilterSchemaItem => !!i).map((i) => (i.action === undefined ? withoutAction(i) : i))
}

function withoutAction(i: FilterSchemaItem): FilterSchemaItem {
  const { action: _a, ...rest } = i
  return rest
}

/* ---------- flat map ↔ controller state ---------- */

/** The controller's state for a flat map: attribute keys nest under their prefix; `status` stays out. */
export function toBarState(flat: FlatFilters): Record<string, any> {
  const state: Record<string, any> = {}
  for (const [k, v] of Object.entries(flat)) {
    if (k === 'status') continue
    const dot = k.indexOf('.')
    const prefix = dot > 0 ? k.slice(0, dot) : ''
    if ((ATTRIBUTE_PREFIXES as readonly string[]).includes(prefix)) {
      state[prefix] ??= {}
      state[prefix][k.slice(dot + 1)] = v
    } else state[k] = v
  }
  return state
}

const isBlank = (v: unknown) => v === null || v === undefined || v === '' || (Array.isArray(v) && v.length === 0)

/**
 * The flat map for a searched controller state. A changed game drops an unchanged account type and
 * server and every attribute value (they belonged to the old game).
 */
export function fromBarState(state: Record<string, any>, current: FlatFilters): FlatFilters {
  const out: FlatFilters = {}
  for (const [k, v] of Object.entries(state)) {
    if ((ATTRIBUTE_PREFIXES as readonly string[]).includes(k) || isBlank(v)) continue
    if (typeof v === 'object') continue
    out[k] = String(v)
  }
  if (current.status) out.status = current.status
  const gameChanged = String(state.gameId ?? '') !== String(current.gameId ?? '')
  if (gameChanged) {
    if (out.accountType !== undefined && out.accountType === current.accountType) delete out.accountType
    if (out.serverId !== undefined && out.serverId === current.serverId) delete out.serverId
    return out
  }
  for (const prefix of ATTRIBUTE_PREFIXES) {
    const nested = state[prefix]
    if (!nested || typeof nested !== 'object') continue
    for (const [id, v] of Object.entries(nested)) if (!isBlank(v)) out[`${prefix}.${id}`] = String(v)
  }
  return out
}

/* ---------- smart box suggestions ---------- */

export interface Suggestion {
  group: string
  label: string
  values: Record<string, any>
  /** Key of the filter item whose change it triggers. */
  itemKey?: string
}

export interface SuggestItem {
  key: string
  label: string
  fields: string[]
  schema: Pick<FilterSchemaItem, 'type' | 'fixed'>
  options: any[]
}

const NUM = '(\\d+(?:\\.\\d+)?)'
const PLUS = new RegExp(`^${NUM}\\s*\\+$`)
const BETWEEN = new RegExp(`^${NUM}?\\s*(?:-|~|～|到|至)\\s*${NUM}?$`)

/** A typed range: "300+" from 300, "100-500" (also ~ ～ 到 至) both ends; null when none or reversed. */
export function parseRange(text: string): { from?: number; to?: number } | null {
  const t = text.trim()
  const plus = PLUS.exec(t)
  if (plus) return { from: Number(plus[1]) }
  const m = BETWEEN.exec(t)
  if (!m || (m[1] === undefined && m[2] === undefined)) return null
  const from = m[1] === undefined ? undefined : Number(m[1])
  const to = m[2] === undefined ? undefined : Number(m[2])
  if (from !== undefined && to !== undefined && from > to) return null
  return { ...(from !== undefined ? { from } : {}), ...(to !== undefined ? { to } : {}) }
}

export function rangeLabel(r: { from?: number; to?: number }): string {
  if (r.from !== undefined && r.to !== undefined) return `${r.from} ~ ${r.to}`
  if (r.from !== undefined) return `≥ ${r.from}`
  return `≤ ${r.to}`
}

function cascaderPaths(nodes: readonly CascaderNode[], text: string, limit: number): CascaderNode[][] {
  const out: CascaderNode[][] = []
  const walk = (list: readonly CascaderNode[], path: CascaderNode[]) => {
    for (const n of list) {
      if (out.length >= limit) return
      const here = [...path, n]
      if (n.field && n.selectable !== false && n.label.toLowerCase().includes(text)) out.push(here)
      if (n.children) walk(n.children, here)
    }
  }
  walk(nodes, [])
  return out
}

/** Suggestions for the typed text: ranges, cascader paths, options (ten at most), then the keyword search. */
export function smartSuggestions(typed: string, items: readonly SuggestItem[]): Suggestion[] {
  const text = typed.trim()
  if (!text) return []
  const lower = text.toLowerCase()
  const out: Suggestion[] = []
  const r = parseRange(text)
  if (r)
    for (const it of items)
      if (it.schema.type === 'number-range')
        out.push({
          group: '数值区间',
          label: `${it.label} ${rangeLabel(r)}`,
          values: { [it.fields[0]]: r.from, [it.fields[1]]: r.to },
          itemKey: it.key,
        })
  for (const it of items)
    if (it.schema.type === 'cascader')
      for (const path of cascaderPaths(it.options as CascaderNode[], lower, 5)) {
        const values: Record<string, any> = {}
        for (const f of it.fields) values[f] = undefined
        for (const n of path) if (n.field) values[n.field] = n.value
        out.push({ group: it.label, label: path.map((n) => n.label).join(' / '), values, itemKey: it.key })
      }
  for (const it of items)
    if (it.schema.type === 'select' || it.schema.type === 'radio')
      for (const o of (it.options as FilterOption[])
        .filter((o) => !o.disabled && String(o.label).toLowerCase().includes(lower))
        .slice(0, 3))
        out.push({ group: it.label, label: o.label, values: { [it.fields[0]]: o.value }, itemKey: it.key })
  const kept = out.slice(0, 10)
  kept.push({ group: '搜索', label: `编号、手机号、UID、账号、标题含「${text}」`, values: { q: text }, itemKey: 'q' })
  return kept
}
