// Texts of the operator's tenant accounts page.
import type { PlatformAccount, PlatformAccountReset } from './api'

/** "店铺记录 2 · 任务 1（进行中任务 1）"; "—" without records. */
export function recordsText(a: Pick<PlatformAccount, 'listingCount' | 'taskCount' | 'profileScreenshotCount' | 'activeTaskCount'>): string {
  const parts = (
    [
      ['店铺记录', a.listingCount],
      ['任务', a.taskCount],
      ['平台资料截图', a.profileScreenshotCount],
    ] as const
  )
    .filter(([, n]) => n > 0)
    .map(([label, n]) => `${label} ${n}`)
  const text = parts.length ? parts.join(' · ') : '—'
  return a.activeTaskCount > 0 ? `${text}（进行中任务 ${a.activeTaskCount}）` : text
}

export function resetSummary(records: string): string {
  return records === '—' ? '当前没有店铺记录、任务和平台资料截图' : `当前有 ${records}`
}

export function resetContent(a: PlatformAccount): string {
  const records = recordsText({ ...a, activeTaskCount: 0 })
  return `将删除该账号的全部店铺记录和平台资料截图，流转状态回「待上架」、账号状态回「正常」，清除上架时间、销售记录与收号周期；${resetSummary(records)}。账号、密码、属性和操作日志保留，平台上的商品不会被下架。删除后不能恢复`
}

export function resetToast(number: string, r: PlatformAccountReset): string {
  const base = `已复位${number}，删除店铺记录 ${r.listings} 条、截图 ${r.screenshots} 张`
  return r.clearTasks ? `${base}，清空任务 ${r.tasks} 条` : base
}

/** Filters handed over in the route query: a non-empty keyword, with the tenant when it is a text. */
export function filtersFromQuery(query: Record<string, unknown>): { keyword: string; tenantId: string } | null {
  const keyword = typeof query.keyword === 'string' ? query.keyword.trim() : ''
  if (!keyword) return null
  return { keyword, tenantId: typeof query.tenantId === 'string' ? query.tenantId : '' }
}
