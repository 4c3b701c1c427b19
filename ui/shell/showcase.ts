// Scripted content and small maths of the sign-in page's live showcase.

export type Trend = 'up' | 'down'

export interface ShowcaseFigure {
  code: string
  label: string
  value: number
  change: string
  direction: Trend
  trend: number[]
}

export const showcaseFigures: ShowcaseFigure[] = [
  { code: 'IN', label: '今日入库', value: 128, change: '↑ 12% 较昨日', direction: 'up', trend: [62, 70, 66, 84, 91, 88, 110, 128] },
  { code: 'ON', label: '今日上架', value: 342, change: '↑ 6% 较昨日', direction: 'up', trend: [250, 268, 281, 276, 300, 312, 330, 342] },
  { code: 'OUT', label: '今日售出', value: 57, change: '↑ 9% 较昨日', direction: 'up', trend: [30, 34, 41, 38, 45, 49, 52, 57] },
  { code: 'REJ', label: '被拒待改', value: 6, change: '↓ 2 较昨日', direction: 'down', trend: [11, 9, 10, 8, 9, 7, 8, 6] },
]

export type FeedKind = 'on' | 'ok' | 'in' | 'sold' | 'off' | 'rej' | 'price' | 'after'

export const feedKinds: Record<FeedKind, { label: string; color: string }> = {
  on: { label: '上架', color: '#c4b5fd' },
  ok: { label: '通过', color: '#4ade80' },
  in: { label: '入库', color: '#fbbf24' },
  sold: { label: '售出', color: '#38bdf8' },
  off: { label: '下架', color: '#fbbf24' },
  rej: { label: '被拒', color: '#f87171' },
  price: { label: '改价', color: '#c4b5fd' },
  after: { label: '售后', color: '#f9a8d4' },
}

/** One piece of an event line: a person, an account code, a coloured word or plain text. */
export type FeedPiece =
  | { type: 'name'; text: string }
  | { type: 'code'; text: string }
  | { type: 'off' | 'ok' | 'rej'; text: string }
  | { type: 'text'; text: string }

export interface FeedEvent {
  kind: FeedKind
  /** index 0–5 of a built-in avatar, or null for events reported by a trading platform */
  avatar: number | null
  pieces: FeedPiece[]
}

const n = (text: string): FeedPiece => ({ type: 'name', text })
const c = (text: string): FeedPiece => ({ type: 'code', text })
const t = (text: string): FeedPiece => ({ type: 'text', text })

export const feedEvents: FeedEvent[] = [
  { kind: 'on', avatar: 0, pieces: [n('林晓'), t(' 将 '), c('WZ-20931'), t(' 上架到 盼之·星河号铺')] },
  { kind: 'ok', avatar: null, pieces: [t('盼之 回报 '), c('WZ-20931'), t(' '), { type: 'ok', text: '审核通过' }] },
  { kind: 'in', avatar: 1, pieces: [n('周航'), t(' 回收入库 '), c('YS-11872'), t(' · 原神')] },
  { kind: 'sold', avatar: 2, pieces: [c('HP-30415'), t(' 在 螃蟹·云端小铺 售出 ¥1,280')] },
  { kind: 'off', avatar: null, pieces: [c('HP-30415'), t(' 其余 2 个渠道 '), { type: 'off', text: '已自动下架' }] },
  { kind: 'rej', avatar: null, pieces: [t('螃蟹 回报 '), c('WZ-20977'), t(' '), { type: 'rej', text: '审核被拒' }, t('：截图不清晰')] },
  { kind: 'price', avatar: 3, pieces: [n('陈可'), t(' 调整了 18 个账号的价格 · 分销标签「周末特惠」')] },
  { kind: 'after', avatar: 4, pieces: [n('许宁'), t(' 处理售后单 '), c('AS-0412'), t(' · 找回退款')] },
  { kind: 'on', avatar: 5, pieces: [n('赵一帆'), t(' 将 '), c('YS-11902'), t(' 上架到 3 个店铺')] },
  { kind: 'in', avatar: 0, pieces: [n('林晓'), t(' 为 '), c('HP-30488'), t(' 上传了 21 张截图')] },
  { kind: 'ok', avatar: null, pieces: [t('螃蟹 回报 '), c('YS-11902'), t(' '), { type: 'ok', text: '审核通过' }] },
  { kind: 'sold', avatar: 2, pieces: [n('周航'), t(' 线下售出 '), c('WZ-20955'), t(' ¥860')] },
]

export const FEED_INITIAL_AGES = [0, 1, 3, 6, 9, 12, 15, 18, 21, 24, 27, 31, 35, 38, 42, 46, 50, 55, 62, 68]
export const FEED_LIMIT = 24
export const FEED_INTERVAL = 3200
export const FEED_COUNTER_START = 1284
export const CARD_INTERVAL = 6000
export const COUNT_UP_DURATION = 1400

export interface FeedEntry {
  id: number
  event: FeedEvent
  at: number
  fresh: boolean
}

export function initialFeed(now: number): FeedEntry[] {
  return FEED_INITIAL_AGES.map((minutes, k) => ({
    id: k,
    event: feedEvents[(k + 3) % feedEvents.length],
    at: now - minutes * 60000,
    fresh: false,
  }))
}

/** Puts the next scripted event on top; `step` counts from 0 and cycles from the first event. */
export function pushFeed(list: FeedEntry[], step: number, now: number, id: number): FeedEntry[] {
  const entry: FeedEntry = { id, event: feedEvents[step % feedEvents.length], at: now, fresh: true }
  return [entry, ...list.map((e) => ({ ...e, fresh: false }))].slice(0, FEED_LIMIT)
}

export function feedAgeText(at: number, reference: number): string {
  const diff = Math.max(0, reference - at)
  if (diff < 60000) return '刚刚'
  if (diff < 3600000) return `${Math.floor(diff / 60000)} 分钟前`
  return `${Math.floor(diff / 3600000)} 小时前`
}

export function easeOutCubic(t: number): number {
  const x = Math.min(1, Math.max(0, t))
  return 1 - (1 - x) ** 3
}

export function countUpValue(target: number, elapsed: number, duration = COUNT_UP_DURATION): number {
  return Math.round(target * easeOutCubic(elapsed / duration))
}

export function formatThousands(value: number): string {
  return value.toLocaleString('en-US')
}

/** Polyline points of a 72 × 26 trend line, plus the closed area under it. */
export function sparkline(values: number[]): { line: string; area: string } {
  if (values.length === 0) return { line: '', area: '' }
  const min = Math.min(...values)
  const max = Math.max(...values)
  const range = max - min || 1
  const count = values.length
  const points = values.map((v, i) => {
    const x = count > 1 ? (i / (count - 1)) * 72 : 0
    const y = 23 - ((v - min) / range) * 20
    return `${x.toFixed(1)},${y.toFixed(1)}`
  })
  const line = points.join(' ')
  const lastX = count > 1 ? '72.0' : '0.0'
  return { line, area: `0.0,26.0 ${line} ${lastX},26.0` }
}

export type CardStatus = '审核通过' | '已上架' | '审核被拒' | '待入库'

export const cardStatusColors: Record<CardStatus, string> = {
  审核通过: '#4ade80',
  已上架: '#c4b5fd',
  审核被拒: '#f87171',
  待入库: '#fbbf24',
}

export interface ShowcaseAccount {
  code: string
  cover: string
  game: string
  mark: string
  markColor: string
  onPanzhi: boolean
  onPangxie: boolean
  price: number
  screenshots: number
  title: string
  status: CardStatus
}

export const showcaseAccounts: Omit<ShowcaseAccount, 'cover'>[] = [
  {
    code: 'WZ-20931',
    game: '王者荣耀',
    mark: '王',
    markColor: '#f59e0b',
    onPanzhi: true,
    onPangxie: true,
    price: 1280,
    screenshots: 24,
    title: '国服貂蝉 · 全皮肤 112 款',
    status: '已上架',
  },
  {
    code: 'YS-11872',
    game: '原神',
    mark: '原',
    markColor: '#38bdf8',
    onPanzhi: true,
    onPangxie: false,
    price: 2360,
    screenshots: 36,
    title: '满命雷神 · 天空岛 60 级',
    status: '审核通过',
  },
  {
    code: 'HP-30415',
    game: '和平精英',
    mark: '和',
    markColor: '#22c55e',
    onPanzhi: false,
    onPangxie: true,
    price: 640,
    screenshots: 18,
    title: '玛莎拉蒂联名 · 战神段位',
    status: '已上架',
  },
  {
    code: 'WZ-20977',
    game: '王者荣耀',
    mark: '王',
    markColor: '#f59e0b',
    onPanzhi: false,
    onPangxie: true,
    price: 420,
    screenshots: 12,
    title: '荣耀王者 · 典藏 6 款',
    status: '审核被拒',
  },
  {
    code: 'YS-11902',
    game: '原神',
    mark: '原',
    markColor: '#38bdf8',
    onPanzhi: true,
    onPangxie: true,
    price: 1880,
    screenshots: 29,
    title: '双限定五星 · 初始号',
    status: '审核通过',
  },
  {
    code: 'HP-30488',
    game: '和平精英',
    mark: '和',
    markColor: '#22c55e',
    onPanzhi: false,
    onPangxie: false,
    price: 520,
    screenshots: 21,
    title: '稀有载具 · 特种兵套装',
    status: '待入库',
  },
]

/** The two cards shown at card position p (cyclic). */
export function visibleCards<T>(cards: T[], position: number): T[] {
  if (cards.length === 0) return []
  const p = ((position % cards.length) + cards.length) % cards.length
  return [cards[p], cards[(p + 1) % cards.length]]
}
