// The four distribution actions ("上架", "下架", "翻新", "同步状态"): which accounts may take them,
// the texts of their confirmation, the checks before the call and the report after it, and
// `useDistribute`, which runs one action for a list of accounts.
import { defineAsyncComponent, h, reactive } from 'vue'
import { toast } from 'vue-sonner'
import { newIdempotencyKey, openConfirm, runWithToast, showApiError } from '@/core'
import type { ChannelAccount } from '@/stores'
import {
  checkDistributionApi,
  distributeAccountsApi,
  listDistributionStoresApi,
  previewDelistApi,
  type DelistPreviewStore,
  type DistributeActionKey,
  type DistributeResult,
  type DistributionCheck,
  type RelistMode,
} from './api'
import { relistModeOf, storeProblems } from './storePicker'

export interface DistributeAction {
  key: DistributeActionKey
  label: string
  permission: string
  hint: string
  destructive?: boolean
}

export const distributeActions: DistributeAction[] = [
  { key: 'list', label: '上架', permission: 'account.listing-create', hint: '账号转为已上架，推送到所选店铺，报价按店铺比例与加价计算' },
  { key: 'delist', label: '下架', permission: 'account.listing-withdraw', hint: '到全部店铺下架，账号回到待上架', destructive: true },
  { key: 'renovate', label: '翻新', permission: 'account.listing-create', hint: '逐个店铺先下架再重新上架，刷新平台排序' },
  { key: 'sync', label: '同步状态', permission: 'account.listing-create', hint: '查询各店铺平台商品的最新状态' },
]

export interface DistributableAccount {
  id?: string
  number?: string
  status?: string
  accountStatus?: string
  recoveryStatus?: string
}

export function canDistribute(account: DistributableAccount, action: DistributeActionKey): boolean {
  if (account.accountStatus !== '正常') return false
  if (action === 'list') return account.recoveryStatus !== '回收中' && (account.status === '待上架' || account.status === '已上架')
  return account.status === '已上架'
}

/** "账号 ZH001" for one account, else "3 个账号". */
export function subjectText(accounts: DistributableAccount[]): string {
  return accounts.length === 1 ? `账号 ${accounts[0].number ?? ''}` : `${accounts.length} 个账号`
}

/** Whole hours as "2 小时", else minutes as "90 分钟". */
export function leadText(minutes: number): string {
  return minutes % 60 === 0 ? `${minutes / 60} 小时` : `${minutes} 分钟`
}

/** The first verified store of every platform, in list order. */
export function preselectStores(stores: ChannelAccount[]): string[] {
  const seen = new Set<string>()
  const out: string[] = []
  for (const s of stores) {
    if (s.connectionStatus !== 'verified' || seen.has(s.channelCode)) continue
    seen.add(s.channelCode)
    out.push(s.id)
  }
  return out
}

/** Drops the stores on which every chosen account is already listed or scheduled. */
export function dropFullStores(selected: string[], check: DistributionCheck, accountCount: number): string[] {
  return selected.filter((id) => {
    const item = check.items.find((i) => i.storeId === id)
    return !item || item.listed.length + item.scheduled.length < accountCount
  })
}

/** The picker's local "YYYY-MM-DDTHH:mm" as an instant with the local offset; "" when unreadable. */
export function toInstant(local: string): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/.exec(local)
  if (!m) return ''
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]))
  if (Number.isNaN(d.getTime())) return ''
  const two = (n: number) => String(Math.abs(n)).padStart(2, '0')
  const off = -d.getTimezoneOffset()
  const sign = off >= 0 ? '+' : '-'
  return `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:00${sign}${two(Math.trunc(off / 60))}:${two(off % 60)}`
}

export interface ListingChoice {
  selected: string[]
  check?: DistributionCheck
  stores: ChannelAccount[]
  scheduledAt: string
  leadMinutes: number
}

/** The first refusal of step 4 (a–c) of a list confirmation, or "". */
export function listingRefusal(c: ListingChoice, now = Date.now()): string {
  if (!c.selected.length) return '请至少选择一个店铺'
  if (c.check && (c.check.failures.length > 0 || storeProblems(c.stores, c.selected, c.check).length > 0))
    return '资料不全，请先补齐或取消勾选资料不全的店铺'
  if (c.scheduledAt) {
    const at = new Date(toInstant(c.scheduledAt) || Number.NaN).getTime()
    if (Number.isNaN(at)) return '请选择预约时间'
    if (at < now + (c.leadMinutes - 1) * 60_000) return `预约时间最早为 ${leadText(c.leadMinutes)}后`
    if (at > now + 7 * 24 * 60 * 60_000) return '预约时间最晚为 7 天内'
  }
  return ''
}

/** `relistModes` of a single-account listing: per chosen store its mode. */
export function relistModes(
  selected: string[],
  modes: Record<string, RelistMode>,
  check: DistributionCheck | undefined,
): Record<string, RelistMode> {
  const out: Record<string, RelistMode> = {}
  for (const id of selected) out[id] = relistModeOf(id, modes, check)
  return out
}

export type DistributionReport = { kind: 'dialog'; title: string; lines: string[] } | { kind: 'toast'; text: string; viewTasks: boolean }

function zhTime(at: string): string {
  return new Date(at).toLocaleString('zh-CN', {
    hour12: false,
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  })
}

/** What the user is told after a distribution call. */
export function distributionReport(label: string, result: DistributeResult, scheduledAt?: string): DistributionReport {
  const total = result.tasks.reduce((n, t) => n + t.total, 0)
  if (result.failures.length) {
    const whole = result.failures.filter((f) => !f.partial).length
    const partial = result.failures.length - whole
    const title = [whole ? `${whole} 个账号未处理` : '', partial ? `${partial} 个账号部分店铺未上架` : ''].filter(Boolean).join('，')
    const lines = [
      ...(result.tasks.length ? [`已生成任务，共 ${total} 条明细`] : []),
      ...result.failures.map((f) => `${f.number || '—'}：${f.reason}`),
    ]
    return { kind: 'dialog', title, lines }
  }
  if (result.tasks.length) {
    const text = scheduledAt ? `已预约 ${zhTime(scheduledAt)} 上架，共 ${total} 条明细` : `已生成${label}任务，共 ${total} 条明细`
    return { kind: 'toast', text, viewTasks: true }
  }
  return { kind: 'toast', text: `${label}完成`, viewTasks: false }
}

/** Confirmation texts of a delist: description and confirm button. */
export function delistTexts(accounts: number, preview: { accounts: number; items: DelistPreviewStore[] }, one: boolean) {
  const n = preview.items.length
  if (!n) return { description: undefined, confirm: '下架' }
  return one
    ? { description: `将从以下 ${n} 个店铺下架，完成后账号回到待上架`, confirm: `下架 ${n} 个店铺` }
    : {
        description: `${preview.accounts} 个账号将从以下 ${n} 个店铺下架，完成后回到待上架`,
        confirm: `下架 ${preview.accounts || accounts} 个账号`,
      }
}

/** The badge and extra text of a delist preview store. */
export function delistPreviewItem(store: DelistPreviewStore, several: boolean): { badge: string; tone: 'ok' | 'warn'; extra: string } {
  const ls = store.listings
  if (ls.length === 1) {
    const l = ls[0]
    if (!l.externalId) return { badge: '平台无商品，直接撤下', tone: 'warn', extra: several ? l.number : '' }
    return { badge: [l.syncStatus, l.externalCode].filter(Boolean).join(' · '), tone: 'ok', extra: several ? l.number : '' }
  }
  const missing = ls.filter((l) => !l.externalId).length
  return { badge: `${ls.length} 个账号`, tone: 'ok', extra: missing ? `其中 ${missing} 个平台无商品，直接撤下` : '' }
}

const REFUSED = Symbol('refused')
const ListingStorePicker = defineAsyncComponent(() => import('./ListingStorePicker.vue'))
const DelistPreviewList = defineAsyncComponent(() => import('./DelistPreviewList.vue'))

/** Runs the distribution actions; `onDone` runs after every successful call. */
export function useDistribute(can: (permission: string) => boolean, onDone?: () => void, openTasks?: () => void) {
  function report(label: string, result: DistributeResult, scheduledAt?: string) {
    const r = distributionReport(label, result, scheduledAt)
    if (r.kind === 'dialog') {
      openConfirm({
        title: r.title,
        content: () =>
          h(
            'div',
            { class: 'grid gap-1 text-sm' },
            r.lines.map((l) => h('p', l)),
          ),
        hideCancel: true,
        confirmText: '知道了',
        tone: 'warning',
      })
      return
    }
    toast.success(r.text, r.viewTasks && openTasks ? { action: { label: '查看任务', onClick: openTasks } } : undefined)
  }

  async function run(key: DistributeActionKey, accounts: DistributableAccount[]): Promise<void> {
    if (!accounts.length) return
    const action = distributeActions.find((a) => a.key === key)!
    const ids = accounts.map((a) => a.id!).filter(Boolean)
    const subject = subjectText(accounts)
    const idempotencyKey = newIdempotencyKey()
    let content: unknown = action.hint
    let description: string | undefined
    let confirmText: string | (() => string) = action.label
    let body: () => Parameters<typeof distributeAccountsApi>[0] = () => ({ action: key, accountIds: ids })
    let scheduledFor: () => string | undefined = () => undefined

    if (key === 'list') {
      let loaded: Awaited<ReturnType<typeof listDistributionStoresApi>>
      try {
        loaded = await listDistributionStoresApi()
      } catch {
        return // the client's toast reports it
      }
      const state = reactive({
        stores: loaded.items,
        leadMinutes: loaded.scheduleMinLeadMinutes ?? 120,
        selected: preselectStores(loaded.items),
        check: undefined as DistributionCheck | undefined,
        scheduledAt: '',
        modes: {} as Record<string, RelistMode>,
      })
      checkDistributionApi(ids)
        .then((check) => {
          state.check = check
          state.selected = dropFullStores(state.selected, check, accounts.length)
        })
        .catch(() => {
          state.check = { items: [], failures: [] }
        })
      description = '推送到所选店铺，报价按店铺分发设置的比例与加价计算'
      confirmText = () => (state.selected.length ? `上架到 ${state.selected.length} 个店铺` : '上架')
      content = () =>
        h(ListingStorePicker, {
          stores: state.stores,
          check: state.check,
          accountCount: accounts.length,
          minLeadMinutes: state.leadMinutes,
          cooldownNumbers: [],
          selected: state.selected,
          'onUpdate:selected': (v: string[]) => (state.selected = v),
          scheduledAt: state.scheduledAt,
          'onUpdate:scheduledAt': (v: string) => (state.scheduledAt = v),
          relistModes: state.modes,
          'onUpdate:relistModes': (v: Record<string, RelistMode>) => (state.modes = v),
        })
      body = () => {
        const refusal = listingRefusal(state)
        if (refusal) throw new Error(refusal)
        return {
          action: key,
          accountIds: ids,
          storeIds: state.selected,
          ...(state.scheduledAt ? { scheduledAt: toInstant(state.scheduledAt) } : {}),
          ...(ids.length === 1 ? { relistModes: relistModes(state.selected, state.modes, state.check) } : {}),
        }
      }
      scheduledFor = () => (state.scheduledAt ? toInstant(state.scheduledAt) : undefined)
    } else if (key === 'delist') {
      const preview = await previewDelistApi(ids).catch(() => ({ accounts: 0, items: [] as DelistPreviewStore[] }))
      const texts = delistTexts(accounts.length, preview, accounts.length === 1)
      description = texts.description
      confirmText = texts.confirm
      if (preview.items.length) content = () => h(DelistPreviewList, { items: preview.items, several: accounts.length > 1 })
    }

    await new Promise<void>((resolve) => {
      openConfirm({
        title: `${action.label}${subject}？`,
        description,
        content,
        confirmText,
        cancelText: '取消',
        destructive: action.destructive,
        contentClass: key === 'list' ? 'sm:max-w-[44rem]' : undefined,
        onConfirm: async () => {
          let payload
          try {
            payload = body()
          } catch (error) {
            toast.error((error as Error).message)
            throw REFUSED
          }
          const result = await distributeAccountsApi(payload, idempotencyKey)
          onDone?.()
          report(action.label, result, scheduledFor())
          resolve()
        },
        onCancel: () => resolve(),
        onError: (error) => {
          if (error !== REFUSED) showApiError(error)
        },
      })
    })
  }

  return {
    can: (key: DistributeActionKey) => can(distributeActions.find((a) => a.key === key)!.permission),
    run: (key: DistributeActionKey, accounts: DistributableAccount[]) => runWithToast(() => run(key, accounts)),
  }
}
