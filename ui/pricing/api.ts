// Service calls of automatic pricing.
import { apiClient } from '@/core'
import type { AutoPricingBatch, AutoPricingBatchList, AutoPricingLog, AutoPricingRule, AutoPricingRuleItem } from './types'

export * from './types'

const enc = encodeURIComponent
const present = (q: Record<string, unknown>) =>
  Object.fromEntries(Object.entries(q).filter(([, v]) => v !== undefined && v !== null && String(v).trim() !== ''))

export interface PricingOption {
  id: string
  name: string
}
export interface PricingOptions {
  games: PricingOption[]
  tags: PricingOption[]
  owners: PricingOption[]
}

export function loadPricingOptionsApi(): Promise<PricingOptions> {
  return apiClient.get('/auto-pricing/options')
}

export function listAutoPricingRulesApi(
  query: { gameId?: string; enabled?: string } = {},
): Promise<{ items: AutoPricingRuleItem[]; total: number }> {
  return apiClient.get('/auto-pricing/rules', { params: present(query) })
}

export function createAutoPricingRuleApi(rule: AutoPricingRule): Promise<AutoPricingRuleItem> {
  return apiClient.post('/auto-pricing/rules', rule)
}

export function updateAutoPricingRuleApi(id: string, rule: AutoPricingRule): Promise<AutoPricingRuleItem> {
  return apiClient.put(`/auto-pricing/rules/${enc(id)}`, rule)
}

export function setAutoPricingRuleEnabledApi(id: string, enabled: boolean): Promise<AutoPricingRuleItem> {
  return apiClient.patch(`/auto-pricing/rules/${enc(id)}`, { enabled })
}

export function deleteAutoPricingRuleApi(id: string): Promise<void> {
  return apiClient.delete(`/auto-pricing/rules/${enc(id)}`)
}

export function listAutoPricingBatchesApi(query: { gameId?: string; ownerId?: string } = {}): Promise<AutoPricingBatchList> {
  return apiClient.get('/auto-pricing/batches', { params: present(query) })
}

export function runAutoPricingBatchApi(
  batch: AutoPricingBatch & { dryRun?: boolean },
  idempotencyKey?: string,
): Promise<{ count: number }> {
  return apiClient.post('/auto-pricing/batches', batch, idempotencyKey ? { headers: { 'Idempotency-Key': idempotencyKey } } : {})
}

export function listAutoPricingLogsApi(query: {
  keyword?: string
  from?: string
  to?: string
  page?: number
  pageSize?: number
}): Promise<{ items: AutoPricingLog[]; total: number }> {
  return apiClient.get('/auto-pricing/logs', { params: present(query) })
}
