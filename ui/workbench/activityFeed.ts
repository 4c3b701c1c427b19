// The team feed's rules: kinds, sentences, actors, times and how pages and refreshes merge.
import type { ToneName } from '@/kit'
import { WORKBENCH_ACTIVITY_KIND_LABELS as CHIPS } from '@/core'
import type { ActivityActor, ActivityKind, WorkbenchActivityItem, WorkbenchActivityPage } from './types'

interface KindMeta {
  chip: string
  tone: ToneName
  before: (item: WorkbenchActivityItem) => string
  after: (item: WorkbenchActivityItem) => string
}

const store = (item: WorkbenchActivityItem) => item.store || '店铺'

export const ACTIVITY_KINDS: Record<ActivityKind, KindMeta> = {
  stock: { chip: CHIPS.stock, tone: 'blue', before: (i) => `入库 ${i.game ?? ''} 账号`, after: () => '' },
  listing: { chip: CHIPS.listing, tone: 'purple', before: () => '提交上架', after: (i) => `到 ${store(i)}` },
  approved: { chip: CHIPS.approved, tone: 'green', before: () => '', after: (i) => `在 ${store(i)} 审核通过` },
  rejected: { chip: CHIPS.rejected, tone: 'pink', before: () => '', after: (i) => `在 ${store(i)} 审核被拒` },
  sold: { chip: CHIPS.sold, tone: 'orange', before: () => '确认', after: (i) => `在 ${store(i)} 售出` },
  saleDelist: { chip: CHIPS.saleDelist, tone: 'grey', before: () => '', after: (i) => `转为售中，自动下架其余 ${i.count ?? 1} 个店铺` },
  afterSale: { chip: CHIPS.afterSale, tone: 'yellow', before: () => '为', after: () => '发起售后' },
  afterSaleDone: { chip: CHIPS.afterSaleDone, tone: 'cyan', before: () => '处理完', after: () => '的售后' },
}

export interface FeedState {
  items: WorkbenchActivityItem[]
  actors: Record<string, ActivityActor>
  cursor?: string
}

export function emptyFeed(): FeedState {
  return { items: [], actors: {} }
}

/** The first page: its entries, its cursor, its actors merged in. */
export function firstPage(state: FeedState, page: WorkbenchActivityPage): FeedState {
  return { items: [...page.items], actors: { ...state.actors, ...page.actors }, cursor: page.nextCursor }
}

/** "加载更多": entries not shown yet go below; the answer's cursor is the next one. */
export function appendPage(state: FeedState, page: WorkbenchActivityPage): FeedState {
  const shown = new Set(state.items.map((i) => i.id))
  return {
    items: [...state.items, ...page.items.filter((i) => !shown.has(i.id))],
    actors: { ...state.actors, ...page.actors },
    cursor: page.nextCursor,
  }
}

const time = (at: string) => Date.parse(at)

/**
 * A refresh: entries not shown and not older than the newest shown go on top, in the answer's
 * order (an entry written late with an older time stays where paging will find it). The cursor
 * stays. Returns the ids added, for the slide-in.
 */
export function refreshFeed(state: FeedState, page: WorkbenchActivityPage): { state: FeedState; added: string[] } {
  const shown = new Set(state.items.map((i) => i.id))
  const newest = state.items.length ? time(state.items[0].at) : undefined
  const fresh = page.items.filter((i) => !shown.has(i.id) && (newest === undefined || !(time(i.at) < newest)))
  return {
    state: { items: [...fresh, ...state.items], actors: { ...state.actors, ...page.actors }, cursor: state.cursor },
    added: fresh.map((i) => i.id),
  }
}

/** Who did it: the actor's name, else "平台" for review results, "系统" for the system, else nothing. */
export function actorText(item: WorkbenchActivityItem, actors: Record<string, ActivityActor>): string {
  if (item.actorId) return actors[item.actorId]?.name ?? ''
  if (item.kind === 'approved' || item.kind === 'rejected') return '平台'
  if (item.system) return '系统'
  return ''
}

/** The sentence around the account number. */
export function sentenceParts(item: WorkbenchActivityItem, actors: Record<string, ActivityActor>): { lead: string; after: string } {
  const meta = ACTIVITY_KINDS[item.kind]
  if (!meta) return { lead: actorText(item, actors), after: '' }
  return {
    lead: [actorText(item, actors), meta.before(item)].filter(Boolean).join(' '),
    after: meta.after(item),
  }
}

/** The account number's link: the inventory at that account, only for users who may view accounts. */
export function accountLink(item: WorkbenchActivityItem, canView: boolean): { path: string; query: { accountId: string } } | undefined {
  if (!canView || !item.accountId) return undefined
  return { path: '/accounts', query: { accountId: item.accountId } }
}

let dayFormat: Intl.DateTimeFormat | undefined
let fullFormat: Intl.DateTimeFormat | undefined

/** How long ago: 刚刚, minutes, hours, days up to a week, then the month and day. */
export function activityTimeText(at: string, now: number): string {
  const when = time(at)
  if (Number.isNaN(when)) return ''
  const m = Math.floor((now - when) / 60_000)
  if (m < 1) return '刚刚'
  if (m < 60) return `${m} 分钟前`
  if (m < 1440) return `${Math.floor(m / 60)} 小时前`
  if (m < 10080) return `${Math.floor(m / 1440)} 天前`
  dayFormat ??= new Intl.DateTimeFormat('zh-CN', { month: 'numeric', day: 'numeric' })
  return dayFormat.format(new Date(when))
}

/** The full local time, for the title. */
export function activityTimeTitle(at: string): string {
  const when = time(at)
  if (Number.isNaN(when)) return at
  fullFormat ??= new Intl.DateTimeFormat('zh-CN', { dateStyle: 'medium', timeStyle: 'medium', hour12: false })
  return fullFormat.format(new Date(when))
}
