// Rules of the listing store picker: one item per store (login word, badge, disabled state, extra
// text, name, relist switch) and the sections under the list.
import type { ChannelAccount } from '@/stores'
import type { DistributionCheck, DistributionCheckItem, MissingField, RelistMode } from './api'
import { scheduleTimeText } from './schedule'

export type BadgeTone = 'muted' | 'warn' | 'danger' | 'ok'

export interface PickerItem {
  name: string
  badge: string
  tone: BadgeTone
  disabled: boolean
  extra: string
  /** The product code of the reusable original, when the store has one. */
  originalCode: string
}

export function loginWord(status: string | undefined): string {
  if (status === 'verified') return ''
  if (status === 'expired') return '登录已失效'
  if (status === 'connecting') return '登录中'
  return '未登录'
}

export function pickerName(s: Pick<ChannelAccount, 'storeName' | 'notes' | 'externalUserId' | 'channelName'>): string {
  return s.storeName || s.notes || s.externalUserId || s.channelName
}

export function pickerItem(
  store: ChannelAccount,
  check: DistributionCheckItem | undefined,
  accountCount = 1,
  now = Date.now(),
): PickerItem {
  const listed = check?.listed.length ?? 0
  const scheduled = check?.scheduled.length ?? 0
  const problems = check?.problems.length ?? 0
  const word = loginWord(store.connectionStatus)
  const soldOut = listed > 0 && listed >= accountCount
  const fullyScheduled = !soldOut && scheduled > 0 && scheduled + listed >= accountCount
  let badge = '已登录'
  let tone: BadgeTone = 'ok'
  if (word) [badge, tone] = [word, 'muted']
  else if (soldOut) [badge, tone] = ['已在售', 'muted']
  else if (fullyScheduled) [badge, tone] = ['预约中', 'warn']
  else if (problems > 0) [badge, tone] = [`资料不全 ${problems}`, 'danger']
  const original = check?.original
  let extra = ''
  if (fullyScheduled && check?.scheduledAt) extra = `预约 ${scheduleTimeText(check.scheduledAt, now)} 上架，可在任务中心取消`
  else if (!soldOut && scheduled > 0) extra = `${scheduled} 个账号预约上架中`
  else if (!soldOut && listed > 0) extra = `${listed} 个账号已在售，会跳过`
  else if (original?.code) extra = `原商品 ${original.code}`
  else if (original?.reason) extra = `${original.reason}，新建商品`
  else if (store.storeName && store.notes) extra = store.notes
  return {
    name: pickerName(store),
    badge,
    tone,
    disabled: Boolean(word) || soldOut || fullyScheduled,
    extra,
    originalCode: original?.code ?? '',
  }
}

/** The relist mode of a store: the chosen one, else `original` when the store offers its old product. */
export function relistModeOf(storeId: string, modes: Record<string, RelistMode>, check: DistributionCheck | undefined): RelistMode {
  if (modes[storeId]) return modes[storeId]
  return check?.items.find((i) => i.storeId === storeId)?.original?.code ? 'original' : 'new'
}

/** Platforms holding more than one chosen store (the duplicate-risk warning). */
export function duplicatePlatforms(stores: ChannelAccount[], selected: string[]): string[] {
  const counts = new Map<string, { name: string; n: number }>()
  for (const s of stores) {
    if (!selected.includes(s.id)) continue
    const c = counts.get(s.channelCode) ?? { name: s.channelName, n: 0 }
    c.n += 1
    counts.set(s.channelCode, c)
  }
  return [...counts.values()].filter((c) => c.n > 1).map((c) => c.name)
}

export interface StoreProblems {
  store: ChannelAccount
  accountCount: number
  /** Store-level missing items, one per label. */
  storeFields: MissingField[]
  accounts: { accountId: string; number: string; fields: MissingField[] }[]
}

/** Chosen stores with problems, for the missing-data section. */
export function storeProblems(stores: ChannelAccount[], selected: string[], check: DistributionCheck | undefined): StoreProblems[] {
  const out: StoreProblems[] = []
  for (const s of stores) {
    if (!selected.includes(s.id)) continue
    const item = check?.items.find((i) => i.storeId === s.id)
    if (!item?.problems.length) continue
    const storeFields: MissingField[] = []
    const accounts: StoreProblems['accounts'] = []
    for (const p of item.problems) {
      const fields = p.fields?.length ? p.fields : [{ label: p.reason, hint: '', store: false }]
      for (const f of fields.filter((x) => x.store)) if (!storeFields.some((x) => x.label === f.label)) storeFields.push(f)
      const own = fields.filter((x) => !x.store)
      if (own.length) accounts.push({ accountId: p.accountId, number: p.number, fields: own })
    }
    out.push({ store: s, accountCount: accounts.length, storeFields, accounts })
  }
  return out
}
