// The service's half of the global search.
import { apiClient } from '../deps'

export interface SearchItem {
  id: string
  label: string
  description?: string
  path: string
  match?: string
  icon?: string
}
export interface SearchGroup {
  id: string
  label: string
  items: SearchItem[]
  total: number
}
export interface SaasSearchAnswer {
  tenants: { items: SearchItem[]; total: number }
  accounts: { items: SearchItem[]; total: number }
}

export function searchApi(q: string, signal?: AbortSignal): Promise<{ groups: SearchGroup[] }> {
  return apiClient.get('/search', { params: { q }, signal, ignoreToast: true })
}

export function searchSaasApi(q: string, signal?: AbortSignal): Promise<SaasSearchAnswer> {
  return apiClient.get('/saas/search', { params: { q }, signal, ignoreToast: true })
}

/** The operator's answer as groups, in the order the dialog shows them. */
export function saasGroups(answer: SaasSearchAnswer): SearchGroup[] {
  return [
    { id: 'tenants', label: '租户', ...answer.tenants },
    { id: 'tenant-accounts', label: '租户账号', ...answer.accounts },
  ].filter((g) => g.total > 0 || g.items.length > 0)
}
