// Display rules of the trading-platform pages: labels, status lines, the order of changes, the
// server tree built from paths and when the directory dialog polls.
import { buildTree, readableDate, type BuiltTreeNode, type FileTreeNode, type ToneName } from '@/kit'
import type { Channel, PlatformSyncAccount, SyncAccountBody, SyncAccountType } from '@/stores'
import type {
  ConfigSummary,
  DirectorySummary,
  GameConfigChange,
  GameConfigList,
  PanzhiMatch,
  PlatformCode,
  PlatformGame,
  PlatformGameStatus,
  SnapshotServer,
} from './api'

/* ---------- trading platforms and sync accounts ---------- */

export const PLATFORM_NAMES: Record<PlatformCode, string> = { pangxie: '螃蟹', panzhi: '盼之' }

export function platformName(code: string): string {
  return PLATFORM_NAMES[code as PlatformCode] ?? code
}

/** Only these two platforms keep a sync account. */
export function takesSyncAccount(code: string): code is PlatformCode {
  return code === 'pangxie' || code === 'panzhi'
}

export function syncAccountBadge(account: Pick<PlatformSyncAccount, 'enabled' | 'connectionStatus'>): { text: string; tone: ToneName } {
  if (!account.enabled) return { text: '已停用', tone: 'grey' }
  if (account.connectionStatus === 'verified') return { text: '已登录', tone: 'green' }
  if (account.connectionStatus === 'expired') return { text: '登录已失效', tone: 'orange' }
  return { text: '未登录', tone: 'yellow' }
}

/** What names the account in the table: the platform user id, else the masked name, the notes. */
export function syncAccountCaption(account: Pick<PlatformSyncAccount, 'externalUserId' | 'loginAccountMasked' | 'notes'>): string {
  return account.externalUserId || account.loginAccountMasked || account.notes || '已设置'
}

export const ACCOUNT_TYPE_CARDS: { value: SyncAccountType; title: string; text: string }[] = [
  { value: 'merchant', title: '商家身份', text: '可下载导入模板、同步已开通游戏' },
  { value: 'personal', title: '个人身份', text: '不受商家开通限制，只能读发布页配置' },
]

export interface SyncAccountForm {
  accountType: SyncAccountType
  loginAccount: string
  password: string
  notes: string
}

/** The form a dialog opens with: the account's type and notes, name and password always empty. */
export function syncAccountForm(account?: Pick<PlatformSyncAccount, 'accountType' | 'notes'> | null): SyncAccountForm {
  return {
    accountType: account?.accountType === 'personal' ? 'personal' : 'merchant',
    loginAccount: '',
    password: '',
    notes: account?.notes ?? '',
  }
}

/** The write body: the type only for 螃蟹; an empty name or password is left out (the saved one stays). */
export function syncAccountBody(channelCode: string, form: SyncAccountForm): SyncAccountBody {
  const body: SyncAccountBody = { notes: form.notes.trim() }
  if (channelCode === 'pangxie') body.accountType = form.accountType
  const name = form.loginAccount.trim()
  if (name) body.loginAccount = name
  if (form.password) body.password = form.password
  return body
}

export function syncAccountPlaceholders(account?: Pick<PlatformSyncAccount, 'loginAccountMasked' | 'credentialBound'> | null) {
  return {
    loginAccount: account?.loginAccountMasked ? `已保存 ${account.loginAccountMasked}，留空不修改` : '选填，用于掉线自动重登',
    password: account?.credentialBound ? '已保存，留空不修改' : '选填，加密保存',
  }
}

export function channelDisableQuestion(channel: Pick<Channel, 'name'>) {
  return {
    title: `禁用${channel.name}？`,
    content: `禁用后所有商家不能新建或启用${channel.name}店铺，也不能向${channel.name}上架账号`,
  }
}

/** Addresses that come from a platform are shown only when they are http(s). */
export function safeWebUrl(url: string | null | undefined): string {
  const text = (url ?? '').trim()
  return /^https?:\/\//i.test(text) ? text : ''
}

/* ---------- the directory ---------- */

export const STATUS_LABELS: Record<PlatformGameStatus, string> = { disabled: '未启用', enabled: '待适配', adapted: '已适配' }
export const STATUS_TONES: Record<PlatformGameStatus, ToneName> = { disabled: 'grey', enabled: 'yellow', adapted: 'green' }

export function statusLabel(status: string): string {
  return STATUS_LABELS[status as PlatformGameStatus] ?? status
}

/** "同步于 … · 共 … 个，商家已开通 … 个" and the counts, or "正在同步" / "尚未同步". */
export function directoryLine(answer: DirectorySummary | null | undefined): string {
  if (!answer) return ''
  const summary = answer.sync?.pangxie
  let text: string
  if (answer.syncing) text = '正在同步'
  else if (summary && summary.count !== undefined && summary.count !== null)
    text = `同步于 ${readableDate(summary.checkedAt)} · 共 ${summary.count} 个，商家已开通 ${summary.opened ?? 0} 个`
  else text = '尚未同步'
  if (answer.counts) text += ` · 待适配 ${answer.counts.enabled} 个 · 已适配 ${answer.counts.adapted} 个`
  return text
}

export function pendingTotal(items: readonly { platforms?: Partial<Record<string, Pick<ConfigSummary, 'pending'>>> }[]): number {
  let n = 0
  for (const item of items) for (const summary of Object.values(item.platforms ?? {})) n += Number(summary?.pending ?? 0) || 0
  return n
}

/** The configuration line of the directory dialog, without the amber pending part. */
export function configLine(answer: GameConfigList | null | undefined): string {
  if (!answer) return ''
  const round = answer.sync ?? {}
  let text = '配置快照：'
  if (answer.syncing) text += '正在同步'
  else if (round.checkedAt)
    text += `同步于 ${readableDate(round.checkedAt)} · ${round.games ?? 0} 个游戏平台${round.failed ? `，失败 ${round.failed} 个` : ''}`
  else text += '尚未同步'
  return `${text} · 已启用游戏 ${answer.items?.length ?? 0} 个`
}

export function readinessText(game: Pick<PlatformGame, 'readiness'>): string {
  const r = game.readiness
  if (!r) return ''
  return `账号类型 ${r.accountTypes} · 区服 ${r.servers} · 属性 ${r.attributes}`
}

/** "螃蟹导入、螃蟹发布、盼之发布" from the readiness items. */
export function configsText(configs: readonly string[] | undefined): string {
  return (configs ?? [])
    .map((item) => {
      const [platform, method = ''] = item.split(':')
      return `${platformName(platform)}${method === 'import' ? '导入' : '发布'}`
    })
    .join('、')
}

/** The list query from the filter values: a trimmed keyword, left out when empty. */
export function directoryQuery(values: Record<string, unknown>, page: number, pageSize: number) {
  const query: Record<string, unknown> = { page, pageSize }
  const keyword = typeof values.keyword === 'string' ? values.keyword.trim() : ''
  if (keyword) query.keyword = keyword
  for (const key of ['status', 'opened', 'batchImport']) if (values[key]) query[key] = values[key]
  return query
}

export const DIRECTORY_POLL_MS = 3000
export const CONFIG_POLL_MS = 5000

/** The dialog polls a list only while it is open and the last answer says a sync runs. */
export function shouldPoll(open: boolean, answer: { syncing?: boolean } | null | undefined): boolean {
  return open && !!answer?.syncing
}

/* ---------- enabling ---------- */

export const PANZHI_ID_MESSAGE = '盼之游戏 ID 只能是数字'

/** The trimmed id, or the refusal. */
export function checkPanzhiId(text: string): { value: string; error: string } {
  const value = text.trim()
  return { value, error: value === '' || /^\d+$/.test(value) ? '' : PANZHI_ID_MESSAGE }
}

/** The id the field starts with once the matches are known: an exact first match fills it in mode "enable". */
export function matchFill(mode: 'enable' | 'panzhi', current: string, matches: readonly PanzhiMatch[]): string {
  if (mode === 'enable' && matches[0]?.exact) return matches[0].id
  return current
}

export function enableToast(name: string, answer: Pick<PlatformGame, 'status'> | null | undefined): string {
  return `已启用「${name}」${answer?.status === 'adapted' ? '' : '，适配完成后标记已适配'}`
}

export function pickerNote(keyword: string, total: number): string {
  return `${keyword.trim() ? `找到 ${total} 个` : `螃蟹目录还有 ${total} 个未启用游戏`}，创建后自动带上名称、图标和平台关联`
}

export function pickerEmpty(keyword: string): string {
  return keyword.trim() ? '没有匹配的未启用游戏' : '还没有同步的游戏目录，请先在「螃蟹游戏」同步'
}

/* ---------- configuration snapshots ---------- */

export const CHANGE_KIND_LABELS: Record<string, string> = {
  'field-added': '新字段',
  'field-control-changed': '字段控件变化',
  'field-removed': '删除字段',
  'field-renamed': '字段改名',
  'option-added': '新增选项',
  'option-removed': '删除选项',
  'option-renamed': '选项改名',
  'server-added': '新增区服',
  'server-id-changed': '区服平台 ID 变化',
  'server-removed': '删除区服',
  'shot-added': '新增截图方式',
  'shot-removed': '删除截图方式',
}

export const CHANGE_STATUS: Record<string, { text: string; tone: ToneName }> = {
  pending: { text: '待确认', tone: 'yellow' },
  applied: { text: '已导入', tone: 'green' },
  auto: { text: '已自动入库', tone: 'blue' },
  ignored: { text: '已忽略', tone: 'grey' },
}

export const CONTROL_LABELS: Record<string, string> = { image: '图片', input: '输入', multi: '多选', single: '单选', text: '文本' }

const own = (table: Record<string, unknown>, key: string) => Object.prototype.hasOwnProperty.call(table, key)

export function changeKindLabel(kind: string): string {
  return own(CHANGE_KIND_LABELS, kind) ? CHANGE_KIND_LABELS[kind] : kind
}

export function changeStatus(status: string): { text: string; tone: ToneName } {
  return own(CHANGE_STATUS, status) ? CHANGE_STATUS[status] : { text: status, tone: 'grey' }
}

export function controlLabel(control: string): string {
  return own(CONTROL_LABELS, control) ? CONTROL_LABELS[control] : control
}

/** "before → after" when both exist, else whichever exists. */
export function changeContent(change: Pick<GameConfigChange, 'before' | 'after'>): string {
  if (change.before && change.after) return `${change.before} → ${change.after}`
  return change.after || change.before || ''
}

/** Pending changes first, then the rest; the newest first within each (the answer is oldest first). */
export function orderChanges<T extends Pick<GameConfigChange, 'status'>>(changes: readonly T[]): T[] {
  const newest = [...changes].reverse()
  return [...newest.filter((c) => c.status === 'pending'), ...newest.filter((c) => c.status !== 'pending')]
}

/** Only pending ids of the selection are sent. */
export function pendingSelection(changes: readonly Pick<GameConfigChange, 'id' | 'status'>[], selected: ReadonlySet<string>): string[] {
  return changes.filter((c) => c.status === 'pending' && selected.has(c.id)).map((c) => c.id)
}

export function summaryText(summary: Pick<ConfigSummary, 'capturedAt' | 'fields' | 'servers' | 'shots'>): string {
  return summary.capturedAt ? `字段 ${summary.fields} · 区服 ${summary.servers} · 截图方式 ${summary.shots}` : '尚未抓取'
}

export function optionsText(options: readonly { text: string }[] | undefined): string {
  return (options ?? []).map((o) => o.text).join('、')
}

export interface ServerTreeNode extends FileTreeNode {
  server: SnapshotServer
  children?: ServerTreeNode[]
}

/**
 * The platform's servers as a tree: a server's key is its path joined with "/", its parent the
 * server whose key is the path without its last element; without such a parent it is a top node.
 * Siblings keep the snapshot's order.
 */
export function serverTree(servers: readonly SnapshotServer[]): ServerTreeNode[] {
  const keyOf = (s: SnapshotServer) => (s.path?.length ? s.path.join('/') : s.id)
  const keys = new Set(servers.map(keyOf))
  const records = servers.map((server, index) => {
    const parent = server.path?.length > 1 ? server.path.slice(0, -1).join('/') : ''
    return { id: keyOf(server), parentId: parent && keys.has(parent) ? parent : null, sortOrder: index, server }
  })
  const convert = (node: BuiltTreeNode<(typeof records)[number]>): ServerTreeNode => {
    const { server } = node.node
    const last = server.path?.length ? server.path[server.path.length - 1] : server.label
    const out: ServerTreeNode = { key: node.node.id, title: last, server }
    if (node.children.length) out.children = node.children.map(convert)
    return out
  }
  return buildTree(records).map(convert)
}
