// Pure rules of the account-issue dialogs: the types and their tabs, the diff list's groups and
// run rule, the table's texts, and the rules of the history, correction, merge, link and fill dialogs.
import { readableDate } from '@/kit'
import type { AccountIssue, FillItem, FillResult, IssueCandidate, IssueGroupAccount } from '../api'

/* ---------- types and tabs ---------- */

export interface IssueTypeInfo {
  type: string
  tip: string
}

export const ISSUE_TYPES: IssueTypeInfo[] = [
  { type: '信息冲突', tip: '已关联的平台商品与本地账号的游戏账号、账号类型或销售状态不一致' },
  { type: '改价未同步', tip: '同一账号改价后，有店铺改价成功、这个店铺改价失败，平台间售价不一致；改价成功或售价一致后自动关闭' },
  { type: '撤下后在售', tip: '我方已撤下的店铺记录，平台商品又被重新上架或在撤下后成交；账号保持原状态，请人工核对' },
  { type: '疑似重复', tip: '同游戏、同游戏账号的多个本地账号' },
  { type: '多店在售', tip: '同一账号在同平台多个店铺都有在售商品，请核对是否重复发布；一处卖出会自动下架其他店铺' },
  { type: '待关联', tip: '不能可靠确认归属的平台商品或导入行，未计入正式库存' },
  { type: '待补录', tip: '已入库但缺回收价或真实入库时间的账号' },
]

/** The types shown as a diff list; the others are tables. */
export const DIFF_TYPES = ['信息冲突', '撤下后在售', '改价未同步']
export const isDiffType = (type: string) => DIFF_TYPES.includes(type)

/** The tab to show after a load: the current one while it has issues, else the first type with any. */
export function nextTab(current: string, counts: Record<string, number>): string {
  if ((counts[current] ?? 0) > 0) return current
  return ISSUE_TYPES.find((t) => (counts[t.type] ?? 0) > 0)?.type ?? current
}

export interface IssueTab {
  type: string
  count: number
  text: string
  tip: string
}

/** Every type with open issues, plus the current one, in type order. */
export function issueTabs(current: string, counts: Record<string, number>): IssueTab[] {
  return ISSUE_TYPES.filter((t) => (counts[t.type] ?? 0) > 0 || t.type === current).map((t) => ({
    type: t.type,
    count: counts[t.type] ?? 0,
    text: `${t.type} ${counts[t.type] ?? 0}`,
    tip: t.tip,
  }))
}

/** Issues "全部保持现状" handles: all but "待补录". */
export function keepAllCount(counts: Record<string, number>): number {
  return Object.entries(counts).reduce((n, [type, c]) => (type === '待补录' ? n : n + c), 0)
}

export function keepAllText(counts: Record<string, number>): string {
  const text = `${keepAllCount(counts)} 项一并处理：信息冲突保留本地数据，疑似重复确认为不同账号，多店在售确认无误，撤下后在售确认已核对，改价未同步保持现状，待关联暂不处理；处理后不再提醒`
  return (counts['待补录'] ?? 0) > 0 ? `${text}，待补录仍需逐个补录` : text
}

/* ---------- diff list ---------- */

export const isExcelIssue = (i: Pick<AccountIssue, 'sourceKind' | 'channel'>) => i.sourceKind === 'excel' || i.channel === 'excel'

/** The label of source values and buttons: "Excel", the platform name, else "平台". */
export function sourceLabel(i: AccountIssue): string {
  if (isExcelIssue(i)) return 'Excel'
  return i.channelName || '平台'
}

export interface IssueGroup {
  key: string
  issues: AccountIssue[]
}

/** Groups by account (else the issue), channel and product, in load order. */
export function groupIssues(issues: AccountIssue[]): IssueGroup[] {
  const groups = new Map<string, IssueGroup>()
  for (const i of issues) {
    const key = `${i.account?.id || i.id}|${i.channel}|${i.externalId}`
    let g = groups.get(key)
    if (!g) groups.set(key, (g = { key, issues: [] }))
    g.issues.push(i)
  }
  return [...groups.values()]
}

/** The group's line: game, source and product code joined by " · ". */
export function groupLine(i: AccountIssue): string {
  const source = isExcelIssue(i) ? 'Excel 导入' : i.storeName || i.channelName
  return [i.account?.gameName || i.gameName, source, i.externalCode].filter(Boolean).join(' · ')
}

export const canAdopt = (i: AccountIssue) => i.field !== 'status'
export const canCorrect = (i: AccountIssue) =>
  Boolean(i.field) && i.field !== 'status' && i.field !== 'realNameStatus' && !i.field.startsWith('gameAttributes.')
export const canAdoptAll = (g: IssueGroup) => g.issues.length > 1 && g.issues.every(canAdopt)

/** A conflicting value as shown: "空" when empty, stock times readable. */
export function conflictValueText(field: string, value: string): string {
  if (!value) return '空'
  return field === 'acquiredAt' ? readableDate(value) : value
}

/** The toast after a run, and whether the change is quiet. */
export function runOutcome(action: string, count: number): { text: string; quiet: boolean } {
  if (action === 'retry-price') return { text: '已重新提交改价，成功后自动关闭', quiet: true }
  return { text: count > 1 ? `已处理 ${count} 项` : '已处理', quiet: false }
}

/**
 * One run at a time for a whole list: `run` refuses while another is busy, sends the issues one
 * after another and stops at the first failure (which it rethrows after the rest was skipped).
 */
export function createRunGate() {
  let busy: string | null = null
  return {
    get busy() {
      return busy
    },
    async run(key: string, ids: string[], act: (id: string) => Promise<unknown>): Promise<number | null> {
      if (busy !== null) return null
      busy = key
      let done = 0
      try {
        for (const id of ids) {
          await act(id)
          done += 1
        }
        return done
      } finally {
        busy = null
      }
    },
  }
}

/* ---------- table ---------- */

export const TABLE_PAGE_SIZE = 20

/** Distinct platform names of the account's links still in place, joined by "、". */
export function linkedPlatformsText(channels: Array<{ channelName: string; withdrawn: boolean }> | undefined): string {
  const names = [...new Set((channels ?? []).filter((c) => !c.withdrawn).map((c) => c.channelName))]
  return names.join('、')
}

/** An account of a duplicate group: number, then its state (and "·作废" when void). */
export function involvedAccountText(a: Pick<IssueGroupAccount, 'number' | 'status' | 'accountStatus'>): string {
  return `${a.number}（${a.status}${a.accountStatus === '作废号' ? '·作废' : ''}）`
}

export function multiStoreLine(l: { storeName: string; externalCode: string; syncStatus: string; listingPrice: string }): string {
  const base = [l.storeName, l.externalCode, l.syncStatus].filter(Boolean).join(' ')
  return l.listingPrice ? `${base} · ¥${l.listingPrice}` : base
}

export function unmatchedProductText(i: AccountIssue): string {
  return [i.channelName, i.storeName, i.externalCode].filter(Boolean).join(' · ')
}

export const FIELD_NAMES: Record<string, string> = { costPrice: '回收价', acquiredAt: '入库时间' }

/** Rows of a "采用平台首次上架时间" batch: accounts without a stock time that have a recommendation. */
export function shelvedRows(issues: AccountIssue[]): AccountIssue[] {
  return issues.filter((i) => i.account?.id && !i.account.acquiredAt && Boolean(i.recommend?.acquiredAt))
}

export interface FillReport {
  success: string | null
  failure: { title: string; description: string } | null
}

export function fillReport(results: FillResult[]): FillReport {
  const ok = results.filter((r) => r.success).length
  const bad = results.filter((r) => !r.success)
  return {
    success: ok > 0 ? `已补录 ${ok} 个账号` : null,
    failure: bad.length
      ? { title: `${bad.length} 个账号未补录`, description: bad.map((r) => `${r.number || r.accountId}：${r.error}`).join('；') }
      : null,
  }
}

/* ---------- history ---------- */

const ACTION_WORDS: Record<string, string> = {
  adopt: '采用平台数据',
  auto: '自动处理',
  create: '确认为新账号',
  distinct: '确认为不同账号',
  ignore: '暂不处理',
  keep: '保留本地数据',
  link: '关联已有账号',
  merge: '合并账号',
  unlink: '解除错误关联',
}
export const historyActionWord = (action: string) => ACTION_WORDS[action] ?? action

const SOURCE_WORDS: Record<string, string> = {
  history: '升级推定',
  manual: '人工',
  pangxie: '螃蟹',
  panzhi: '盼之',
  'platform-shelved': '平台首次上架时间',
  stock: '确认入库',
}
export const fieldSourceWord = (source: string) => SOURCE_WORDS[source] ?? source

/* ---------- manual correction ---------- */

const MONEY = /^\d{1,10}(\.\d{1,2})?$/

export type CorrectInput = 'datetime' | 'server' | 'accountType' | 'text'
export function correctInput(field: string): CorrectInput {
  if (field === 'acquiredAt') return 'datetime'
  if (field === 'serverId') return 'server'
  if (field === 'accountType') return 'accountType'
  return 'text'
}

/** The message for a corrected value, "" when it may be sent. */
export function correctError(field: string, value: string | null | undefined): string {
  const v = (value ?? '').trim()
  if (field === 'costPrice') {
    if (!v) return '请填写回收价'
    return MONEY.test(v) ? '' : '金额最多两位小数'
  }
  return v ? '' : '请填写修正后的值'
}

/* ---------- merge ---------- */

export interface MergeRow {
  key: string
  label: string
  /** Whose value survives can be chosen. */
  choosable: boolean
  text: (a: IssueGroupAccount) => string
}

const money = (v: string | null | undefined) => (v ? `¥${v}` : '')

export const MERGE_ROWS: MergeRow[] = [
  { key: 'status', label: '库存状态', choosable: false, text: (a) => a.status },
  { key: 'loginAccount', label: '游戏账号', choosable: false, text: (a) => a.loginAccount },
  { key: 'accountType', label: '账号类型', choosable: true, text: (a) => a.accountTypeName },
  { key: 'serverId', label: '区服', choosable: true, text: (a) => a.serverName },
  { key: 'realNameStatus', label: '实名状态', choosable: true, text: (a) => a.realNameStatus },
  { key: 'costPrice', label: '回收价', choosable: true, text: (a) => money(a.costPrice) },
  { key: 'acquiredAt', label: '入库时间', choosable: true, text: (a) => (a.acquiredAt ? readableDate(a.acquiredAt) : '') },
  { key: 'sellingPrice', label: '报价', choosable: true, text: (a) => money(a.sellingPrice) },
  { key: 'cycle', label: '收号周期', choosable: false, text: (a) => `第 ${a.cycle} 次` },
  { key: 'salesCount', label: '销售记录', choosable: false, text: (a) => `${a.salesCount} 笔` },
  {
    key: 'channels',
    label: '关联平台',
    choosable: false,
    text: (a) =>
      a.channels
        .filter((c) => !c.withdrawn)
        .map((c) => `${c.channelName}${c.externalCode}`)
        .join('、'),
  },
  { key: 'source', label: '数据来源', choosable: false, text: (a) => (a.source === 'sync' ? '平台同步' : '本地录入') },
  { key: 'createdAt', label: '创建时间', choosable: false, text: (a) => readableDate(a.createdAt) },
]

/** The accounts that can be merged: the group without its void ones. */
export const mergeAccounts = (accounts: IssueGroupAccount[] | undefined) => (accounts ?? []).filter((a) => a.accountStatus !== '作废号')

export const rowDiffers = (row: MergeRow, accounts: IssueGroupAccount[]) => new Set(accounts.map(row.text)).size > 1

/**
 * Whose value survives per choosable row that differs: the chosen account, else the primary,
 * else (the primary's value being empty) the first account with one. Rows where nobody has a
 * value are left out.
 */
export function survivingValues(accounts: IssueGroupAccount[], primaryId: string, chosen: Record<string, string>): Record<string, string> {
  const out: Record<string, string> = {}
  const primary = accounts.find((a) => a.id === primaryId)
  for (const row of MERGE_ROWS) {
    if (!row.choosable || !rowDiffers(row, accounts)) continue
    const pick = accounts.find((a) => a.id === chosen[row.key] && row.text(a) !== '')
    const survivor = pick ?? (primary && row.text(primary) !== '' ? primary : accounts.find((a) => row.text(a) !== ''))
    if (survivor) out[row.key] = survivor.id
  }
  return out
}

export function mergeConfirmText(accounts: IssueGroupAccount[], primaryId: string): string {
  const primary = accounts.find((a) => a.id === primaryId)
  const others = accounts.filter((a) => a.id !== primaryId).map((a) => a.number)
  return `${others.join('、')} 的平台商品、截图与出售记录迁到 ${primary?.number ?? ''}，原账号标为作废号；合并前的数据快照会保留`
}

/* ---------- linking ---------- */

export interface LinkCandidate {
  account: IssueCandidate
  basis: string
}

/** The issue's candidates (each account once), then search results not already listed. */
export function linkCandidates(issue: AccountIssue, found: IssueCandidate[]): LinkCandidate[] {
  const out: LinkCandidate[] = []
  const seen = new Set<string>()
  for (const c of issue.candidates ?? []) {
    if (!c.account?.id || seen.has(c.account.id)) continue
    seen.add(c.account.id)
    out.push(c)
  }
  for (const a of found) {
    if (seen.has(a.id)) continue
    seen.add(a.id)
    out.push({ account: a, basis: '搜索结果' })
  }
  return out
}

export const candidateLine = (a: IssueCandidate) =>
  [a.loginAccount || '无游戏账号', a.accountTypeName, a.serverName].filter(Boolean).join(' · ')

export function linkConfirmText(issue: AccountIssue, a: IssueCandidate): string {
  return `这条${isExcelIssue(issue) ? '导入记录' : '平台商品'}将关联到 ${a.number}（${a.loginAccount || '无游戏账号'}）`
}

/* ---------- filling in ---------- */

export interface FillForm {
  costPrice: string
  acquiredAt: string
  useShelvedAt: boolean
  reason: string
}

const lacks = (i: AccountIssue, field: string) => (i.fields ?? []).includes(field)

/** Which fields the dialog shows for these issues. */
export function fillNeeds(issues: AccountIssue[]) {
  const time = issues.filter((i) => lacks(i, 'acquiredAt'))
  const shelved = time.filter((i) => Boolean(i.recommend?.acquiredAt))
  return { cost: issues.some((i) => lacks(i, 'costPrice')), time: time.length > 0, shelved: shelved.length }
}

export function fillTitle(issues: AccountIssue[]): string {
  return issues.length === 1 ? `补录 ${issues[0].account?.number ?? ''}` : `批量补录 ${issues.length} 个账号`
}

/** The message for the form, "" when it may be sent. */
export function fillError(form: FillForm): string {
  const cost = form.costPrice.trim()
  if (!cost && !form.acquiredAt && !form.useShelvedAt) return '请填写回收价或入库时间'
  if (cost && !MONEY.test(cost)) return '金额最多两位小数'
  if ([...form.reason.trim()].length > 200) return '最多 200 字'
  return ''
}

/** One item per issue with an account, holding only what that account lacks; empty items dropped. */
export function buildFillItems(issues: AccountIssue[], form: FillForm): FillItem[] {
  const cost = form.costPrice.trim()
  const items: FillItem[] = []
  for (const i of issues) {
    if (!i.account?.id) continue
    const item: FillItem = { accountId: i.account.id }
    if (cost && lacks(i, 'costPrice')) item.costPrice = cost
    if (lacks(i, 'acquiredAt')) {
      if (form.useShelvedAt && i.recommend?.acquiredAt) item.useShelvedAt = true
      else if (form.acquiredAt) item.acquiredAt = form.acquiredAt
    }
    if (item.costPrice !== undefined || item.useShelvedAt || item.acquiredAt) items.push(item)
  }
  return items
}
