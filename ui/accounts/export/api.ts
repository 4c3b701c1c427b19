// The export call. Writing a big inventory's workbook takes long, so it waits up to two minutes.
import { apiClient, LONG_TIMEOUT_MS, type FilePayload } from '@/core'

export function exportAccountsApi(params: Record<string, unknown>): Promise<FilePayload> {
  return apiClient.get('/game-accounts/export', { params, timeout: LONG_TIMEOUT_MS })
}
