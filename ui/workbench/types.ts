// Records of the workbench: the dashboard answer, the team feed and the to-do counters.
import type { WorkbenchActivityKind, WorkbenchMetric, WorkbenchRange, WorkbenchRanking, WorkbenchRankingPeriod } from '@/core'

export type { WorkbenchRange }
export type MetricKey = WorkbenchMetric

export interface WorkbenchQuery {
  gameId?: string
  range: WorkbenchRange
  from?: string
  to?: string
}

/** A figure and its value in the previous period: money as text ("1280.00"), counts as numbers. */
export interface MetricPair {
  value: string | number
  previous: string | number
}

/** Figures of a period (or of today) used in the card notes; rates as numbers (0.25 = 25 %). */
export interface PeriodFigures {
  salesCount?: number
  salesAmount?: string
  grossProfitRate?: number
  grossLossCount?: number
  netPendingCount?: number
  recoveryCost?: string
  avgRecoveryCost?: string
  recoveryStaff?: number
  refundCount?: number
}

export interface TrendPoint {
  label: string
  future: boolean
  salesAmount?: string
  grossProfit?: string
  netProfit?: string
  recoveryCount?: number
  cashflow?: string
  refundAmount?: string
}

export interface StockStatus {
  label: string
  count: number
  stockCost?: string
}

export interface StockSnapshot {
  stockCount: number
  problemCount: number
  stockCost?: string
  stockCostKnown?: number
  listedCount: number
  listedValue: string
  expectedCounted?: number
  expectedProfit?: string
  inTransitCount: number
  inTransitCost?: string
  coverageRate: number
  avgAge?: number
  agedCount: number
  statuses: StockStatus[]
}

export interface RecentPoint {
  label: string
  future: boolean
  recoveryCount: number
  salesCount: number
  recoveryCost?: string
  salesAmount: string
}

export type RankingMetric = WorkbenchRanking
export type RankingPeriod = WorkbenchRankingPeriod

export interface RankingEntry {
  id: string
  name: string
  amount?: string
  value: string | number
}

export interface GameRow {
  id: string
  name: string
  salesCount: number
  salesAmount: string
  grossProfit?: string
  recoveryCount: number
  stockCount: number
  stockCost?: string
}

export interface StoreRow {
  id: string
  name: string
  stockCount: number
  salesCount: number
  salesAmount: string
  grossProfit?: string
}

export interface WorkbenchData {
  from: string
  to: string
  compareFrom: string
  compareTo: string
  updatedAt: string
  metrics: Partial<Record<MetricKey, MetricPair>>
  current: PeriodFigures
  today: PeriodFigures
  trend: { points: TrendPoint[] }
  stock: StockSnapshot
  recent: { points: RecentPoint[] }
  rankings: Record<RankingPeriod, Partial<Record<RankingMetric, RankingEntry[]>>>
  games: GameRow[]
  stores: StoreRow[]
}

export type ActivityKind = WorkbenchActivityKind

export interface WorkbenchActivityItem {
  id: string
  kind: ActivityKind
  at: string
  actorId?: string
  system?: boolean
  accountId?: string
  accountNumber?: string
  game?: string
  store?: string
  count?: number
  detail?: string
}

export interface ActivityActor {
  name: string
  avatar?: string
}

export interface WorkbenchActivityPage {
  items: WorkbenchActivityItem[]
  nextCursor?: string
  actors: Record<string, ActivityActor>
}

export interface WorkbenchTodo {
  key: string
  label: string
  count: number
  amount?: string
  path: string
}
