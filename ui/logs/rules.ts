// Rules of the log pages: grades, slow-log notices and actions, retest toasts, the statistics
// heading, and the filters of each list.
import type { FilterOption, FilterSchemaItem } from '@/kit'
import { slowDuration, dateTimeText } from './format'
import type { HandlingStatus, LogFilterOptions, RequestStat, RetestAnswer, SlowLogKind, SystemLogKind, TrailKind } from './types'
import {
  MIN_DURATION_CHOICES,
  PLATFORM_LABELS,
  PUSH_OPERATION_LABELS,
  REQUEST_GRADES,
  TRAIL_EVENTS,
  TRAIL_TASK_TYPES,
  type RequestGrade,
} from './vocabulary'

/* ---------- grades ---------- */

/** The first grade whose bound holds the duration; F when none does. */
export function requestGradeOf(ms: number): RequestGrade {
  for (const g of REQUEST_GRADES) if (g.max !== null && ms <= g.max) return g
  return REQUEST_GRADES[REQUEST_GRADES.length - 1]
}

/* ---------- system log tables ---------- */

export const isSlowKind = (kind: SystemLogKind): kind is SlowLogKind => kind === 'slow-sql' || kind === 'slow-requests'

/** "慢接口", "慢 SQL" or, for the operation log, "操作日志". */
export function kindName(kind: SystemLogKind): string {
  return kind === 'slow-requests' ? '慢接口' : kind === 'slow-sql' ? '慢 SQL' : '操作日志'
}

/** Management needs a slow kind and both its view and manage keys. */
export function canManageSlowLogs(kind: SystemLogKind, can: (key: string) => boolean): boolean {
  return isSlowKind(kind) && can(`platform.${kind}.view`) && can(`platform.${kind}.manage`)
}

export interface SlowLogInfo {
  enabled: boolean
  thresholdMs: number
  retentionHours: number
}

/** The collection notice above the filters and its help tip. */
export function systemLogNotice(kind: SystemLogKind, info: SlowLogInfo | null): { text: string; tip: string } | null {
  if (kind === 'operations')
    return {
      text: '展示已提交的平台操作记录',
      tip: '操作记录与业务变更在同一事务保存，不包含失败请求和系统错误；历史详情中的凭据与业务快照不会展示',
    }
  if (!info) return null
  const what = kind === 'slow-requests' ? '接口' : ' SQL'
  return {
    text: info.enabled
      ? `记录超过 ${info.thresholdMs} ms 的${what}，保留 ${info.retentionHours} 小时`
      : `当前存储模式不支持${kindName(kind)}采集`,
    tip:
      kind === 'slow-requests'
        ? '记录服务端处理请求至响应写入完成的耗时，不记录请求体、查询参数和响应内容'
        : '耗时累计驱动执行与结果读取，不含连接池等待和应用处理时间；绑定参数和字面量不记录，阈值通过服务配置调整',
  }
}

/** The alert for records the service could not keep; "" when none were lost. */
export function droppedText(dropped: unknown, what: string): string {
  const n = typeof dropped === 'number' ? dropped : Number(dropped ?? 0)
  return Number.isFinite(n) && n > 0 ? `本次服务运行中有 ${n} 条${what}因队列已满或保存失败未能记录` : ''
}

export type SlowLogAction = 'set-pending' | 'set-processed' | 'retest' | 'delete'

/** The actions a row offers, in order. */
export function slowLogActions(status: HandlingStatus): SlowLogAction[] {
  const toggle: SlowLogAction = status === 'processed' || status === 'unsupported' ? 'set-pending' : 'set-processed'
  return status === 'unsupported' ? [toggle, 'retest', 'delete'] : [toggle, 'retest']
}

export const SLOW_LOG_ACTION_LABELS: Record<SlowLogAction, string> = {
  'set-pending': '设为待处理',
  'set-processed': '标为已处理',
  retest: '再次测试',
  delete: '删除',
}

/** The toast after a retest, by its result. */
export function retestToast(answer: RetestAnswer): { kind: 'success' | 'warning' | 'error' | 'info'; text: string } {
  switch (answer.result) {
    case 'passed':
      return { kind: 'success', text: `复测完成，${slowDuration(answer.durationMs)}，未超过阈值，已自动标为已处理` }
    case 'slow':
      return { kind: 'warning', text: `复测完成，${slowDuration(answer.durationMs)}，仍超过阈值` }
    case 'failed':
      return { kind: 'error', text: `复测失败：${answer.message}` }
    default:
      return { kind: 'info', text: `无法复测：${answer.message}` }
  }
}

/** The filters of a system log table, in the page's order. */
export function systemLogFilters(kind: SystemLogKind): FilterSchemaItem[] {
  const placeholder = kind === 'slow-requests' ? '搜索接口路径' : kind === 'slow-sql' ? '搜索 SQL 模板' : '搜索操作内容'
  const items: FilterSchemaItem[] = [{ type: 'input', field: 'keyword', label: '关键词', placeholder, fixed: true }]
  if (isSlowKind(kind))
    items.push(
      {
        type: 'radio',
        field: 'handlingStatus',
        label: '处理状态',
        options: [
          { label: '全部', value: '' },
          { label: '待处理', value: 'pending' },
          { label: '已处理', value: 'processed' },
          { label: '无法复测', value: 'unsupported' },
        ],
      },
      {
        type: 'select',
        field: 'minDurationMs',
        label: '最小耗时',
        options: MIN_DURATION_CHOICES.map((v) => ({ label: `≥ ${v} ms`, value: v })),
      },
      { type: 'select', field: 'result', label: '结果', options: RESULT_OPTIONS },
    )
  else
    items.push(
      { type: 'input', field: 'operatorId', label: '操作人 ID', placeholder: '操作人 ID' },
      { type: 'input', field: 'tenantId', label: '租户 ID', placeholder: '租户 ID' },
    )
  items.push({ type: 'date-range', fields: ['from', 'to'], label: '发生时间' })
  return items
}

/** Initial filter values: the slow kinds start at "pending". */
export function systemLogInitialValues(kind: SystemLogKind): Record<string, unknown> {
  return isSlowKind(kind) ? { handlingStatus: 'pending' } : {}
}

/* ---------- request statistics ---------- */

/** " 统计{since}以来的全部请求，等级按平均耗时：" followed by the grades. */
export function statsHeading(since: string | undefined | null): string {
  const from = since ? ` ${dateTimeText(since)} ` : '服务启动'
  return ` 统计${from}以来的全部请求，等级按平均耗时：${REQUEST_GRADES.map((g) => `${g.grade} ${g.range}`).join('、')}`
}

/** Keeps the rows whose path holds the keyword (any case) and whose average has the grade. */
export function filterStats(rows: readonly RequestStat[], keyword: unknown, grade: unknown): RequestStat[] {
  const k = typeof keyword === 'string' ? keyword.trim().toLowerCase() : ''
  const g = typeof grade === 'string' ? grade : ''
  return rows.filter((r) => (!k || r.path.toLowerCase().includes(k)) && (!g || requestGradeOf(r.avgMs).grade === g))
}

export const statsFilters: FilterSchemaItem[] = [
  { type: 'input', field: 'keyword', label: '关键词', placeholder: '搜索接口路径', fixed: true, event: 'input' },
  {
    type: 'select',
    field: 'grade',
    label: '等级',
    options: REQUEST_GRADES.map((g) => ({ label: `${g.grade} · ${g.label}（${g.range}）`, value: g.grade })),
  },
]

/* ---------- platform logs ---------- */

export const RESULT_OPTIONS: FilterOption[] = [
  { label: '成功', value: 'success' },
  { label: '失败', value: 'failure' },
]

const labelOptions = (labels: Readonly<Record<string, string>>): FilterOption[] =>
  Object.entries(labels).map(([value, label]) => ({ label, value }))

export const platformLabel = (code: string | null | undefined): string => (code ? (PLATFORM_LABELS[code] ?? code) : '')
export const operationLabel = (code: string | null | undefined): string => (code ? (PUSH_OPERATION_LABELS[code] ?? code) : '')

export function tenantOptions(options: LogFilterOptions | null): FilterOption[] {
  return (options?.tenants ?? []).map((t) => ({ label: t.name || t.id, value: t.id }))
}

/** Stores as "{store} · {tenant name}", the tenant id when the tenant is unknown. */
export function storeOptions(options: LogFilterOptions | null): FilterOption[] {
  const names = new Map((options?.tenants ?? []).map((t) => [t.id, t.name]))
  return (options?.stores ?? []).map((s) => ({ label: `${s.name || s.id} · ${names.get(s.tenantId) || s.tenantId}`, value: s.id }))
}

/** The communication log's filters; the tenant and store options are read when the list fills. */
export function pushLogFilters(options: () => LogFilterOptions | null): FilterSchemaItem[] {
  return [
    { type: 'input', field: 'code', label: '编号', placeholder: '平台商品编号或账号编号', fixed: true },
    { type: 'input', field: 'taskCode', label: '任务编号', placeholder: '任务编号' },
    { type: 'select', field: 'platform', label: '平台', options: labelOptions(PLATFORM_LABELS) },
    { type: 'select', field: 'operation', label: '类别', options: labelOptions(PUSH_OPERATION_LABELS) },
    { type: 'select', field: 'result', label: '结果', options: RESULT_OPTIONS, more: true },
    { type: 'select', field: 'tenantId', label: '租户', options: () => tenantOptions(options()), more: true },
    { type: 'select', field: 'storeId', label: '店铺', options: () => storeOptions(options()), more: true },
    { type: 'date-range', fields: ['from', 'to'], label: '时间' },
    { type: 'input', field: 'keyword', label: '关键词', placeholder: '业务说明或请求地址', more: true },
  ]
}

export const riskLogFilters: FilterSchemaItem[] = [
  { type: 'input', field: 'keyword', label: '关键词', placeholder: '搜索业务说明或请求地址', fixed: true },
  { type: 'select', field: 'platform', label: '平台', options: labelOptions(PLATFORM_LABELS) },
  { type: 'input', field: 'tenantId', label: '租户 ID', placeholder: '租户 ID' },
  { type: 'date-range', fields: ['from', 'to'], label: '发生时间' },
]

/* ---------- trail logs ---------- */

export const isTaskTrail = (kind: TrailKind) => kind !== 'store-sessions'

/** The filters of a trail page, by kind. */
export function trailLogFilters(kind: TrailKind, options: () => LogFilterOptions | null): FilterSchemaItem[] {
  const items: FilterSchemaItem[] = []
  if (isTaskTrail(kind))
    items.push(
      { type: 'input', field: 'taskCode', label: '任务编号', placeholder: '任务编号', fixed: true },
      { type: 'input', field: 'code', label: '编号', placeholder: '账号编号或平台商品编号' },
    )
  if (kind === 'task-steps')
    items.push({ type: 'select', field: 'taskType', label: '任务类型', options: TRAIL_TASK_TYPES.map((t) => ({ label: t, value: t })) })
  items.push({
    type: 'select',
    field: 'event',
    label: kind === 'inventory-sync' ? '判断' : '事件',
    options: TRAIL_EVENTS[kind].map((e) => ({ label: e, value: e })),
    more: kind !== 'store-sessions',
  })
  items.push(
    { type: 'select', field: 'platform', label: '平台', options: labelOptions(PLATFORM_LABELS) },
    { type: 'select', field: 'result', label: '结果', options: RESULT_OPTIONS },
    { type: 'select', field: 'tenantId', label: '租户', options: () => tenantOptions(options()), more: true },
    { type: 'select', field: 'storeId', label: '店铺', options: () => storeOptions(options()), more: true },
    { type: 'date-range', fields: ['from', 'to'], label: '时间' },
    {
      type: 'input',
      field: 'keyword',
      label: '关键词',
      placeholder: kind === 'inventory-sync' ? '说明或商品标题' : '说明',
      more: true,
    },
  )
  return items
}

/** The task code of a route query: a non-empty text, else none. */
export function routeTaskCode(value: unknown): string {
  const v = Array.isArray(value) ? value[0] : value
  return typeof v === 'string' ? v.trim() : ''
}

/** Start values of a page that takes a task code from its route. */
export function taskCodeValues(taskCode: string): Record<string, unknown> {
  return taskCode ? { taskCode } : {}
}

/** The line at the top of the step sheet: "{taskCode} · {accountNumber or —} · {event}". */
export function stepHeading(row: { taskCode?: string; accountNumber?: string; event?: string }): string {
  return `${row.taskCode || '—'} · ${row.accountNumber || '—'} · ${row.event || '—'}`
}

/** The `detail` object as JSON indented by two spaces, "{}" when absent. */
export function detailJson(detail: unknown): string {
  return detail && typeof detail === 'object' ? JSON.stringify(detail, null, 2) : '{}'
}

/* ---------- detail sheets ---------- */

/** The answer status as text, or "未收到响应" when no answer arrived. */
export function responseStatusText(status: unknown): string {
  return typeof status === 'number' && status > 0 ? String(status) : '未收到响应'
}

/** The platform's business code and message, the non-empty ones joined by " · ", or "—". */
export function bizCodeText(code: unknown, message: unknown): string {
  return [code, message].filter((x) => x !== undefined && x !== null && String(x) !== '').join(' · ') || '—'
}

/** The login machine that carried the exchange, or "未经登录机" for a direct one. */
export function agentText(r: { relayed?: boolean; agentName?: string; agentId?: string }): string {
  return r.relayed ? r.agentName || r.agentId || '—' : '未经登录机'
}
