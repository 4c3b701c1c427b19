// Records of the statistics area: the shared filter, the operating report, the sales detail and
// the analysis answer. Money travels as decimal text ("1280.00"), counts and rates as numbers; a
// figure the service cannot compute (an average over nothing) or withholds (cost) is absent.

import type { StatisticsAnalysisTab, StatisticsGranularity } from '@/core'

export type Granularity = StatisticsGranularity

/** The filter every statistics call shares; empty filters are left out. */
export interface StatisticsQuery {
  from: string
  to: string
  gameId?: string
  vendor?: string
  employeeId?: string
}

export type MetricKind = 'count' | 'money' | 'rate' | 'days'
export type MetricValue = number | string | null | undefined

export interface ReportRow {
  key: string
  label: string
  recoveryCount?: number
  recoveryCost?: string
  avgRecoveryCost?: string
  salesCount?: number
  salesAmount?: string
  avgSale?: string
  grossProfit?: string
  profit?: string
  profitPendingCount?: number
  avgProfit?: string
  profitRate?: number
  lossCount?: number
  cashflow?: string
  refundAmount?: string
  refundCount?: number
  compensationAmount?: string
  stockCount?: number
  stockCost?: string
  inTransitCount?: number
  inTransitCost?: string
  /** Sales amount per store id ("selection" for the selection page). */
  storeSales?: Record<string, string>
}

export interface StatisticsStore {
  id: string
  name: string
}

export interface StatisticsReport {
  rows: ReportRow[]
  total: ReportRow
  stores: StatisticsStore[]
}

export interface SaleRow {
  number?: string
  game?: string
  store?: string
  orderNo?: string
  intakeAt?: string
  soldAt?: string
  completedAt?: string
  cost?: string
  price?: string
  platformFee?: string
  consignmentFee?: string
  insurance?: string
  insuranceFee?: string
  sellerFees?: string
  profit?: string
}

export interface StatisticsSales {
  rows: SaleRow[]
  total: number
  page: number
  pageSize: number
}

export type AnalysisTab = StatisticsAnalysisTab
export type StatisticsTab = 'report' | AnalysisTab

export interface AnalysisCard {
  key: string
  label: string
  help?: string
  kind: MetricKind
  value?: MetricValue
  previous?: MetricValue
  snapshot?: boolean
  inverse?: boolean
}

export interface AnalysisColumn {
  key: string
  label: string
  kind: MetricKind | 'text'
  help?: string
}

export interface AnalysisRow {
  id: string
  name: string
  [column: string]: MetricValue
}

export interface AnalysisTable {
  key: string
  title: string
  group?: string
  groupTitle?: string
  nameLabel?: string
  columns: AnalysisColumn[]
  rows: AnalysisRow[]
  defaultSort?: string
  ranked?: boolean
  list?: boolean
}

export interface HoldingsSnapshot {
  date: string
  stockCount?: number
  stockCost?: string
  listedValue?: string
}

export interface AnalysisResult {
  from: string
  to: string
  compareFrom: string
  compareTo: string
  updatedAt: string
  cards: AnalysisCard[]
  tables: AnalysisTable[]
  heatmap?: number[][]
  snapshots?: HoldingsSnapshot[]
}

/** The analysis call's own parameters beside the query. */
export interface AnalysisParams {
  tab: AnalysisTab
  bands: string
  days: number
}
