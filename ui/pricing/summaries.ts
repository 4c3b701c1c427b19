// The live sentences under the pricing dialogs.
import { basisLabel, batchTypeLabel } from './types'

const text = (v: unknown): string => (v === null || v === undefined ? '' : String(v).trim())

export function priceRangeText(min: unknown, max: unknown): string {
  const lo = text(min)
  const hi = text(max)
  if (!lo && !hi) return '不限'
  return `${lo || '0'} ~ ${hi || '不限'}`
}

export interface ScopeValues {
  gameNames: string[]
  tagNames?: string[]
  minPrice?: unknown
  maxPrice?: unknown
  basis?: string
  waitDays?: unknown
}

export function pricingScopeText(v: ScopeValues, noGames: string): string {
  const names = v.gameNames
  let s = names.length === 0 ? noGames : names.length <= 3 ? names.join('、') : `${names.slice(0, 3).join('、')}等 ${names.length} 个游戏`
  s += '中'
  if (v.tagNames && v.tagNames.length > 0) s += `分发标签为 ${v.tagNames.join('、')}、`
  if (text(v.minPrice) || text(v.maxPrice)) s += `报价 ${priceRangeText(v.minPrice, v.maxPrice)} 元、`
  s += v.basis ? basisLabel(v.basis).replace('系统', '') : '入库时间'
  s += `满 ${text(v.waitDays) || '—'} 天的已上架账号`
  return s
}

export function profitFloorText(rate: unknown): string {
  return `不低于回收价 ×（1 + ${text(rate) || '0'}%）`
}

export interface RuleSummaryValues extends ScopeValues {
  runTime?: string
  batchType?: string
  dailyLimit?: unknown
  percent?: unknown
  minProfitRate?: unknown
}

export function ruleSummaryText(v: RuleSummaryValues): string {
  return (
    `每天 ${text(v.runTime) || '—'} 对${pricingScopeText(v, '所选游戏')}按${v.batchType ? batchTypeLabel(v.batchType) : '最远批次'}` +
    `取最多 ${text(v.dailyLimit) || '—'} 个，各降 ${text(v.percent) || '—'}%，${profitFloorText(v.minProfitRate)}`
  )
}

export interface BatchSummaryValues extends ScopeValues {
  ownerNames?: string[]
  batchType?: string
  amount?: unknown
  minProfitRate?: unknown
}

export function batchSummaryText(v: BatchSummaryValues): string {
  const owners = v.ownerNames && v.ownerNames.length > 0 ? `归属 ${v.ownerNames.join('、')} 的` : ''
  return (
    `立即对${owners}${pricingScopeText(v, '全部游戏')}按${v.batchType ? batchTypeLabel(v.batchType) : '最远批次'}` +
    `各减 ¥${text(v.amount) || '—'}，${profitFloorText(v.minProfitRate)}，今天已降过的不再降`
  )
}
