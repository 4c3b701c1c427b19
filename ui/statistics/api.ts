// Service calls of the statistics area: all GETs with query parameters. The three exports may
// wait for a heavy-work slot on the service, so they get the long time-out.
import { apiClient, LONG_TIMEOUT_MS, type FilePayload } from '@/core'
import type { AnalysisParams, AnalysisResult, Granularity, StatisticsQuery, StatisticsReport, StatisticsSales } from './types'

export * from './types'

/** The query as parameters: empty filters are left out. */
export function queryParams(query: object): Record<string, unknown> {
  return Object.fromEntries(Object.entries(query).filter(([, v]) => v !== undefined && v !== null && String(v).trim() !== ''))
}

type ReportParams = StatisticsQuery & { granularity: Granularity }

export function getStatisticsReportApi(query: ReportParams): Promise<StatisticsReport> {
  return apiClient.get('/statistics/report', { params: queryParams(query) })
}

export function exportStatisticsReportApi(query: ReportParams): Promise<FilePayload> {
  return apiClient.get('/statistics/report/export', { params: queryParams(query), timeout: LONG_TIMEOUT_MS })
}

export function getStatisticsSalesApi(query: StatisticsQuery & { granularity?: Granularity; page: number }): Promise<StatisticsSales> {
  return apiClient.get('/statistics/report/sales', { params: queryParams(query) })
}

/** The sales export is selected by deal time only: a granularity is never sent. */
export function exportStatisticsSalesApi(query: StatisticsQuery & { granularity?: Granularity }): Promise<FilePayload> {
  const { granularity: _ignored, ...rest } = query
  return apiClient.get('/statistics/report/sales/export', { params: queryParams(rest), timeout: LONG_TIMEOUT_MS })
}

export function getStatisticsAnalysisApi(query: StatisticsQuery & AnalysisParams): Promise<AnalysisResult> {
  return apiClient.get('/statistics/analysis', { params: queryParams(query) })
}

export function exportStatisticsAnalysisApi(query: StatisticsQuery & AnalysisParams & { table: string }): Promise<FilePayload> {
  return apiClient.get('/statistics/analysis/export', { params: queryParams(query), timeout: LONG_TIMEOUT_MS })
}
