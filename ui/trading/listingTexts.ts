// Texts of a listing card: the status word and its badge style, whether the listing still has to
// be delisted after a sale, the sale and fee lines, and the rows of the per-store figures table.
import type { AccountListing, AccountSale } from './api'

export type BadgeVariant = 'destructive' | 'default' | 'secondary'

export function listingStatusWord(l: AccountListing): string {
  if (l.withdrawnAt && l.relistError) return '重新上架失败'
  if (l.withdrawnAt) return '已撤下'
  return (l.syncStatus as string) || (l.reviewResult as string) || '—'
}

const DESTRUCTIVE = new Set(['推送失败', '审核被拒', '已删除', '重新上架失败'])
const DEFAULT = new Set(['上架中', '审核通过', '交易中', '已出售'])

export function listingBadgeVariant(word: string): BadgeVariant {
  if (DESTRUCTIVE.has(word)) return 'destructive'
  if (DEFAULT.has(word)) return 'default'
  return 'secondary'
}

export interface SaleAccount {
  status?: string
  saleListingId?: string
}

/** While the account is "出售中", every other live listing still has to come off. */
export function awaitingDelist(account: SaleAccount, l: AccountListing): boolean {
  return account.status === '出售中' && l.id !== account.saleListingId && !l.withdrawnAt && l.reviewResult !== '审核被拒'
}

/** "账号已转为售中，螃蟹、盼之待下架，可重试自动下架", or "" when nothing waits. */
export function awaitingDelistHeading(account: SaleAccount, listings: AccountListing[]): string {
  const names = [...new Set(listings.filter((l) => awaitingDelist(account, l)).map((l) => platformName(l)))]
  return names.length ? `账号已转为售中，${names.join('、')}待下架，可重试自动下架` : ''
}

export function platformName(l: AccountListing): string {
  return String(l.channelName ?? '').split('·')[0] || String(l.channelId ?? '')
}

export function saleBadge(sale: AccountSale | undefined): string {
  if (!sale) return ''
  if (sale.canceledAt) return '已取消出售'
  if (sale.completedAt) return '已售出'
  return '出售中'
}

/** "平台佣金 ¥3.00、代售费 ¥1.00、买家付保险费 ¥2.00". */
export function feeText(sale: AccountSale): string {
  const parts: string[] = []
  if (sale.platformFee) parts.push(`平台佣金 ¥${sale.platformFee}`)
  if (sale.consignmentFee) parts.push(`代售费 ¥${sale.consignmentFee}`)
  if (sale.insured && sale.insuranceFee) parts.push(`${sale.insurancePayer === 'seller' ? '卖家' : '买家'}付保险费 ¥${sale.insuranceFee}`)
  return parts.join('、')
}

/** The price line of a sale: "出售价 ¥128.00 · 订单号 X · 不分期" ("" without a price). */
export function salePriceLine(sale: AccountSale): string {
  if (!sale.salePrice) return ''
  const label = sale.priceStatus === '待确认' ? '平台标价' : '出售价'
  return [`${label} ¥${sale.salePrice}`, sale.orderNo ? `订单号 ${sale.orderNo}` : '', sale.installment ? '分期' : '不分期']
    .filter(Boolean)
    .join(' · ')
}

/** Why "同步上架图" cannot run for a 螃蟹 listing ("" when it can). */
export function imageSyncBlock(l: AccountListing): string {
  if (!l.externalId) return '未关联平台商品编号'
  if (l.withdrawnAt) return '已下架，平台详情页不再展示上架图'
  const state = (l.syncStatus as string) || ''
  if (!['上架中', '交易中', '已出售'].includes(state)) return `平台状态为「${state || '未同步'}」，上架中后才有上架图`
  return ''
}

export interface StoreProductRow {
  key: string
  store: string
  status: string
  listingPrice: string
  platformPrice: string
  views: number
  favorites: number
  code: string
}

/** The newest approved listing per store, by platform name. */
export function storeProductRows(listings: AccountListing[]): StoreProductRow[] {
  const newest = new Map<string, AccountListing>()
  for (const l of listings) {
    if (l.reviewResult !== '审核通过') continue
    const key = String(l.storeId || l.channelId || '')
    const cur = newest.get(key)
    if (!cur || String(l.createdAt ?? '') > String(cur.createdAt ?? '')) newest.set(key, l)
  }
  return [...newest.entries()]
    .map(([key, l]) => ({
      key,
      store: String(l.channelName ?? ''),
      status: l.withdrawnAt ? '已撤下' : (l.syncStatus as string) || '审核通过',
      listingPrice: String(l.listingPrice ?? ''),
      platformPrice: String(l.platformPrice ?? ''),
      views: Number(l.platformViews ?? 0),
      favorites: Number(l.platformFavorites ?? 0),
      code: String(l.externalCode || l.externalId || ''),
    }))
    .sort((a, b) => a.store.localeCompare(b.store, 'zh-CN'))
}

/** The safe product link of a card (http or https only). */
export function productLink(l: AccountListing): string {
  const url = String(l.externalUrl ?? '')
  return /^https?:\/\//.test(url) ? url : ''
}
