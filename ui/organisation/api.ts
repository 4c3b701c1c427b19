// The organisation area's service calls and records.
import { apiClient } from '@/core'

// Dictionary types in tab order, with their labels.
export const dictionaryTypes = [
  { value: 'recovery_channel', label: '收号渠道' },
  { value: 'distribution_tag', label: '分发标签' },
  { value: 'guarantee', label: '包赔配置' },
  { value: 'sales_type', label: '销售类型' },
  { value: 'account_tag', label: '账号标签' },
  { value: 'after_sale_reason', label: '售后原因' },
  { value: 'sale_cancel_reason', label: '取消出售原因' },
] as const

export type DictionaryType = (typeof dictionaryTypes)[number]['value']

export interface DictionaryItem {
  /** Chosen when creating, fixed afterwards: business records store it. */
  id: string
  label: string
  enabled: boolean
  type: DictionaryType
}

export interface DictionaryItemValues {
  enabled: boolean
  id: string
  label: string
}

export interface DictionaryQuery {
  type: DictionaryType
  page: number
  pageSize: number
}

const enc = encodeURIComponent

export function listDictionaryItemsApi(query: DictionaryQuery): Promise<{ items: DictionaryItem[]; total: number }> {
  return apiClient.get('/dictionary-items', { params: { ...query } })
}

export function createDictionaryItemApi(body: DictionaryItemValues & { type: DictionaryType }): Promise<unknown> {
  return apiClient.post('/dictionary-items', body)
}

export function updateDictionaryItemApi(id: string, body: DictionaryItemValues): Promise<unknown> {
  return apiClient.patch(`/dictionary-items/${enc(id)}`, body)
}

export function deleteDictionaryItemApi(id: string): Promise<unknown> {
  return apiClient.delete(`/dictionary-items/${enc(id)}`)
}
