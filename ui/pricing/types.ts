// Records of automatic pricing as the service answers them.
export type PricingBasis = 'stocked' | 'renovated'
export type PricingBatchType = 'oldest' | 'rolling'

export interface AutoPricingRule {
  id?: string
  gameIds: string[]
  distributionTagIds: string[]
  minPrice: string
  maxPrice: string
  waitDays: number | string
  percent: string
  minProfitRate: string
  basis: PricingBasis | string
  batchType: PricingBatchType | string
  runTime: string
  dailyLimit: number | string
  enabled: boolean
}

export interface AutoPricingRuleItem extends AutoPricingRule {
  id: string
  gameNames: string[]
  distributionTagNames: string[]
  productCount: number
  lastRunAt: string | null
  lastRunCount: number
  nextRunAt?: string
}

export interface AutoPricingBatch {
  gameIds: string[]
  ownerIds: string[]
  distributionTagIds: string[]
  minPrice: string
  maxPrice: string
  waitDays: number | string
  amount: string
  minProfitRate: string
  basis: PricingBasis | string
  batchType: PricingBatchType | string
}

export interface AutoPricingBatchItem extends AutoPricingBatch {
  id: string
  createdAt: string
  gameNames: string[]
  ownerNames: string[]
  distributionTagNames: string[]
  count: number
  operator: string
}

export interface AutoPricingBatchList {
  items: AutoPricingBatchItem[]
  total: number
  todayRuns: number
  dailyLimit: number
}

export interface AutoPricingLogStore {
  storeId: string
  storeName: string
  oldQuote: string
  newQuote: string
  error: string
}

export interface AutoPricingLog {
  id: string
  number: string
  gameName: string
  oldPrice: string
  newPrice: string
  stores: AutoPricingLogStore[]
  source: string
  operator: string
  createdAt: string
}

export const PRICING_BASIS_OPTIONS = [
  { value: 'stocked', label: '系统入库时间', description: '从账号录入系统起计算滞销天数' },
  { value: 'renovated', label: '翻新时间', description: '从最近一次翻新起计算滞销天数' },
] as const

export const PRICING_BATCH_TYPES = [
  { value: 'oldest', label: '最远批次', description: '每次从依据时间最早的账号起取' },
  { value: 'rolling', label: '滚动批次', description: '降过的账号从上次改价起重新计时' },
] as const

export function basisLabel(value: string): string {
  return PRICING_BASIS_OPTIONS.find((o) => o.value === value)?.label ?? value
}

export function batchTypeLabel(value: string): string {
  return PRICING_BATCH_TYPES.find((o) => o.value === value)?.label ?? value
}

export function newRule(): AutoPricingRule {
  return {
    gameIds: [],
    distributionTagIds: [],
    minPrice: '',
    maxPrice: '',
    waitDays: 7,
    percent: '5',
    minProfitRate: '10',
    basis: 'stocked',
    batchType: 'oldest',
    runTime: '03:00',
    dailyLimit: 50,
    enabled: true,
  }
}

export function newBatch(): AutoPricingBatch {
  return {
    gameIds: [],
    ownerIds: [],
    distributionTagIds: [],
    minPrice: '',
    maxPrice: '',
    waitDays: 7,
    amount: '',
    minProfitRate: '0',
    basis: 'stocked',
    batchType: 'oldest',
  }
}
