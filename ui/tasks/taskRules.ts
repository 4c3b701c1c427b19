// Pure rules of the task center: merging the change feed into the page, the
// displayed status and its tone, the row and summary texts, and who may act.
import type { PlatformTask, PlatformTaskChange, PlatformTaskItem, TaskCounts } from './api'
import { isPendingReview, isPublishWatchTimeout } from '@/trading'

export type TaskView = 'active' | 'scheduled' | 'all'

/** The feed's `known`: "id:version" per row, an absent version leaving nothing after the colon. */
export function buildKnown(rows: readonly Pick<PlatformTask, 'id' | 'version'>[]): string {
  return rows.map((r) => `${r.id}:${r.version ?? ''}`).join(',')
}

/** Merges feed changes into the rows on screen (new tasks only when `insert` is allowed). */
export function mergeTaskChanges(
  rows: readonly PlatformTask[],
  changes: readonly PlatformTaskChange[],
  { insert, pageSize }: { insert: boolean; pageSize: number },
): PlatformTask[] {
  const byKey = new Map<string, PlatformTaskChange>()
  for (const c of changes) byKey.set(c.key, c)
  const onScreen = new Set(rows.map((r) => r.id))
  const kept: PlatformTask[] = []
  for (const row of rows) {
    const change = byKey.get(row.id)
    if (change?.type === 'remove') continue
    kept.push(change?.data ? change.data : row)
  }
  if (!insert) return kept
  const fresh = changes.filter((c) => c.type === 'new' && c.data && !onScreen.has(c.key)).map((c) => c.data!)
  return [...fresh, ...kept].slice(0, pageSize)
}

/** The status a task shows (display-only words included). */
export function displayTaskStatus(task: PlatformTask, waitingAgent: boolean, now: number): string {
  if (task.status === '成功' && task.type === '上架' && (task.items ?? []).some((i) => i.status === '成功' && isPendingReview(i.listing)))
    return '待平台审核'
  if (task.status === '排队' && task.scheduledAt && Date.parse(task.scheduledAt) > now) return '预约中'
  if (task.status === '排队' && waitingAgent) return '等待登录机'
  return task.status
}

export type TaskTone = 'pink' | 'grey' | 'cyan' | 'green' | 'blue' | 'purple' | 'yellow'

const TONES: Record<string, TaskTone> = {
  失败: 'pink',
  部分失败: 'pink',
  已取消: 'grey',
  待平台审核: 'cyan',
  等待平台: 'cyan',
  成功: 'green',
  执行中: 'blue',
  排队: 'purple',
  等待登录机: 'grey',
  预约中: 'yellow',
}

export function taskStatusTone(status: string): TaskTone {
  return TONES[status] ?? 'grey'
}

const COUNT_ORDER = ['排队', '执行中', '等待平台', '成功', '失败', '待人工', '已取消']

/** Every entry of a counts map as "{status} {n}", joined by " · " (zeros included). */
export function countsText(counts: TaskCounts | undefined): string {
  if (!counts) return ''
  const keys = [...COUNT_ORDER.filter((k) => k in counts), ...Object.keys(counts).filter((k) => !COUNT_ORDER.includes(k))]
  return keys.map((k) => `${k} ${counts[k] ?? 0}`).join(' · ')
}

/** Games and accounts of a row: {games, title}; null for a task without items. */
export function accountsSummary(task: PlatformTask): { games: string; title: string } | null {
  const items = task.items ?? []
  if (!items.length) return null
  const games = [...new Set(items.map((i) => i.gameName).filter(Boolean))].join('、')
  const distinct = Math.max(new Set(items.map((i) => i.accountId)).size, task.accountTotal ?? 0)
  let title = [games, items[0].number].filter(Boolean).join(' · ')
  if (distinct > 1) title += ` 等 ${distinct} 个`
  return { games, title }
}

const SYNC_PARTS: Array<[keyof NonNullable<PlatformTask['summary']>, string]> = [
  ['created', '新建'],
  ['linked', '关联'],
  ['updated', '更新'],
  ['unchanged', '无变化'],
  ['duplicate', '历史商品'],
  ['ignored', '未匹配'],
  ['failed', '失败'],
  ['images', '图片'],
]

/** The synchronisation's summary: "已处理 done / total · 新建 n …", "—" without one. */
export function syncSummaryText(summary: PlatformTask['summary']): string {
  if (!summary || Object.keys(summary).length === 0) return '—'
  const parts = [`已处理 ${summary.done ?? 0} / ${summary.total ?? 0}`]
  for (const [k, label] of SYNC_PARTS) if (summary[k]) parts.push(`${label} ${summary[k]}`)
  return parts.join(' · ')
}

/** The authorisation note of a row: "待扫码 n" / "待授权 n" and, for publications, "查询超时 n". */
export function authNoteText(task: PlatformTask, authLabel: '去扫码' | '去授权', now: number): string {
  const parts: string[] = []
  if (task.pendingAuth) parts.push(`${authLabel === '去扫码' ? '待扫码' : '待授权'} ${task.pendingAuth}`)
  if (task.type === '上架') {
    const n = (task.items ?? []).filter((i) => isPublishWatchTimeout(i.listing, now)).length
    if (n) parts.push(`查询超时 ${n}`)
  }
  return parts.join(' · ')
}

/** The second line's summary text of a row. */
export function taskSummaryText(task: PlatformTask, authNote = ''): string {
  if (task.type === '同步账号') return [syncSummaryText(task.summary), task.error].filter(Boolean).join(' · ')
  const channels = task.channels ?? []
  const parts = [
    task.error ?? '',
    `共 ${task.accountTotal ?? 0} 个账号`,
    channels.length > 1 ? channels.map((c) => `${c.channelName}：${countsText(c.counts)}`).join('；') : countsText(task.counts),
    authNote,
    task.waitingLoginStores?.length ? `等待店铺登录：${task.waitingLoginStores.join('、')}` : '',
  ]
  return parts.filter(Boolean).join(' · ')
}

/** Whether the summary reads as trouble (destructive colour). */
export function summaryIsTrouble(task: PlatformTask): boolean {
  return Boolean(task.error) || (task.counts?.['待人工'] ?? 0) > 0 || (task.counts?.['失败'] ?? 0) > 0
}

/** "系统定时" for system tasks, else the creator's name. */
export function creatorText(createdBy: string): string {
  return createdBy === 'system' ? '系统定时' : createdBy
}

/** The permission a user needs to act on a task of this type. */
export function taskPermission(type: string): string {
  if (type === '同步账号') return 'platforms.sync'
  if (type === '下架') return 'account.listing-withdraw'
  return 'account.listing-create'
}

export function canRetryTask(task: PlatformTask): boolean {
  if (task.type === '同步账号') return ['失败', '部分失败', '已取消'].includes(task.status)
  return (task.counts?.['失败'] ?? 0) > 0 || (task.counts?.['待人工'] ?? 0) > 0
}

export function canCancelTask(task: PlatformTask): boolean {
  if (task.type === '同步账号') return ['排队', '执行中'].includes(task.status)
  return (task.counts?.['排队'] ?? 0) > 0 || (task.counts?.['等待平台'] ?? 0) > 0 || (task.counts?.['待人工'] ?? 0) > 0
}

/** The query parameters of a view. */
export function viewParams(view: TaskView): { pending?: '1'; scheduled?: '1' } {
  if (view === 'active') return { pending: '1' }
  if (view === 'scheduled') return { scheduled: '1' }
  return {}
}

/** The displayed status of an item (its own rules live in the detail panel). */
export function itemKey(item: Pick<PlatformTaskItem, 'taskId' | 'accountId'>): string {
  return `${item.taskId}:${item.accountId}`
}
