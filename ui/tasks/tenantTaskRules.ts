// Pure rules of the operator's tenant tasks: the details column, badges and who may be re-issued.
import type { TaskCounts, TenantTaskRow } from './api'

/** "已处理 d/t，失败 f" for synchronisations, else the non-zero counts; "—" when nothing to say. */
export function tenantTaskCountsText(row: Pick<TenantTaskRow, 'type' | 'counts' | 'summary'>): string {
  if (row.type === '同步账号') return row.summary ? `已处理 ${row.summary.done}/${row.summary.total}，失败 ${row.summary.failed}` : '—'
  const parts = Object.entries(row.counts ?? {})
    .filter(([, n]) => (n ?? 0) > 0)
    .map(([s, n]) => `${s} ${n}`)
  return parts.length ? parts.join(' · ') : '—'
}

export function canReissue(row: { type: string; status: string; counts?: TaskCounts }): boolean {
  if (row.type === '同步账号') return row.status === '失败'
  return (row.counts?.['失败'] ?? 0) > 0 || (row.counts?.['待人工'] ?? 0) > 0
}

/** The outlined badge beside the status: "等待登录机" wins over "等待店铺登录". */
export function waitingBadge(row: Pick<TenantTaskRow, 'status' | 'waitingAgent' | 'waitingLoginStores'>): string {
  if (row.waitingAgent && row.status === '排队') return '等待登录机'
  if (row.waitingLoginStores?.length) return '等待店铺登录'
  return ''
}

export type BadgeVariant = 'destructive' | 'default' | 'outline' | 'secondary'

export function taskBadgeVariant(status: string): BadgeVariant {
  if (['失败', '部分失败', '待人工'].includes(status)) return 'destructive'
  if (status === '成功') return 'default'
  if (status === '已取消') return 'outline'
  return 'secondary'
}

export function reissueText(type: string): string {
  return (
    (type === '同步账号' ? '整条同步任务重新排队' : '任务内失败、待人工的明细重新排队，已成功的不会重复执行') +
    '，由该租户的登录机执行；租户任务中心会显示「由平台重新发起」，本次操作写入平台审计日志'
  )
}

/** Links of a task to its trail logs: its exchanges and its steps (synchronisation decisions for "同步账号"). */
export function trailLinks(row: { type: string; code?: string }): Array<{ label: string; path: string; query: { taskCode: string } }> {
  const code = row.code?.trim() ?? ''
  if (!code) return []
  const steps =
    row.type === '同步账号' ? { label: '同步明细', path: '/logs/inventory-sync' } : { label: '执行步骤', path: '/logs/task-steps' }
  return [
    { label: '通信记录', path: '/logs/platform-push', query: { taskCode: code } },
    { ...steps, query: { taskCode: code } },
  ]
}
