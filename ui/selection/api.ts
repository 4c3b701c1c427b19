// Service calls of the selection page, its entries and statistics.
import { apiClient } from '@/core'
import type { SelectionEntry, SelectionEntryList, SelectionSettings, SelectionSettingsAnswer, SelectionStats } from './types'

export * from './types'

export function getSelectionSettingsApi(): Promise<SelectionSettingsAnswer> {
  return apiClient.get('/company/selection')
}

export function saveSelectionSettingsApi(body: SelectionSettings & { regenerateCode?: boolean }): Promise<SelectionSettingsAnswer> {
  return apiClient.put('/company/selection', body)
}

export function listSelectionEntriesApi(): Promise<SelectionEntryList> {
  return apiClient.get('/selection/entries')
}

export function saveSelectionEntriesApi(entries: SelectionEntry[], version: number, idempotencyKey: string): Promise<SelectionEntryList> {
  return apiClient.put('/selection/entries', { entries, version }, { headers: { 'Idempotency-Key': idempotencyKey } })
}

export function getSelectionStatsApi(entry = ''): Promise<SelectionStats> {
  return apiClient.get('/selection/stats', { params: entry ? { entry } : {} })
}
