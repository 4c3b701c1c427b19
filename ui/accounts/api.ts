// The inventory's service calls.
import { apiClient, patchEncrypted, postEncrypted, withIdempotencyKey } from '@/core'
import type { FilePayload } from '@/core'
import type {
  AccountListAnswer, GameAccount, GameAccountDetail, ImagePayload, IntakeCheckAnswer,
} from './types'

/** Drops keys whose value is null, undefined or "" and sends the rest as text. */
export function compactQuery(values: Record<string, unknown> | undefined | null): Record<string, string> {
  const out: Record<string, string> = {}
  for (const [key, value] of Object.entries(values ?? {})) {
    if (value === null || value === undefined || value === '') continue
    out[key] = Array.isArray(value) ? value.join(',') : String(value)
  }
  return out
}

const enc = encodeURIComponent

export function listAccountsApi(query: Record<string, unknown>): Promise<AccountListAnswer> {
  return apiClient.get('/game-accounts', { params: compactQuery(query) })
}

export function exportAccountsApi(query: Record<string, unknown>): Promise<FilePayload> {
  return apiClient.get('/game-accounts/export', { params: compactQuery(query) })
}

export function getAccountApi(id: string): Promise<GameAccountDetail> {
  return apiClient.get(`/game-accounts/${enc(id)}`)
}

export function createAccountApi(values: Record<string, unknown>, idempotencyKey: string): Promise<{ id: string }> {
  return postEncrypted('/game-accounts', values, withIdempotencyKey(idempotencyKey))
}

/** The account an editor loaded: its id and the version the edit starts from. */
export interface LoadedAccount {
  id: string
  version: number
}

/**
 * Saves an edit of the account as it was loaded: the service applies it only while the account is
 * still at `loaded.version`, else it refuses with 409 "账号已被其他人修改，请刷新后重试" (shown by
 * the caller's error display) and changes nothing.
 */
export function updateAccountApi(
  loaded: LoadedAccount, values: Record<string, unknown>, idempotencyKey?: string,
): Promise<GameAccount> {
  return patchEncrypted(`/game-accounts/${enc(loaded.id)}`, { ...values, version: loaded.version },
    idempotencyKey ? withIdempotencyKey(idempotencyKey) : undefined)
}

export function saveAccountApi(
  loaded: LoadedAccount | null | undefined, values: Record<string, unknown>, idempotencyKey: string,
): Promise<unknown> {
  return loaded?.id ? updateAccountApi(loaded, values, idempotencyKey) : createAccountApi(values, idempotencyKey)
}

export function revealAccountCredentialsApi(id: string): Promise<{ password: string }> {
  return apiClient.post(`/game-accounts/${enc(id)}/credentials/reveal`, {})
}

export function getAccountScreenshotApi(id: string, screenshotId: string): Promise<ImagePayload> {
  return apiClient.get(`/game-accounts/${enc(id)}/screenshots/${enc(screenshotId)}`)
}

export function addAccountScreenshotApi(id: string, payload: ImagePayload & { purpose: string }): Promise<{ id: string }> {
  return apiClient.post(`/game-accounts/${enc(id)}/screenshots`, payload)
}

export function deleteAccountScreenshotApi(id: string, screenshotId: string): Promise<void> {
  return apiClient.delete(`/game-accounts/${enc(id)}/screenshots/${enc(screenshotId)}`)
}

export function orderAccountScreenshotsApi(id: string, ids: string[]): Promise<void> {
  return apiClient.post(`/game-accounts/${enc(id)}/screenshots/order`, { ids })
}

export function batchUpdateAccountsApi(body: Record<string, unknown>): Promise<{ items: Array<{ id: string; number: string; success: boolean; reason?: string }> }> {
  return apiClient.patch('/game-accounts/batch', body)
}

export function getPublicProductApi(id: string): Promise<{
  productTitle: string
  productDescription: string
  attributes: Array<{ label: string; displayValue: unknown; unit: string }>
  screenshots: Array<{ id: string; purpose: string }>
}> {
  return apiClient.get(`/game-accounts/${enc(id)}/public-product`)
}

export function getAccountDataSourcesApi(id: string): Promise<Record<string, unknown>> {
  return apiClient.get(`/game-accounts/${enc(id)}/data-sources`)
}

export function checkAccountIntakeApi(params: { gameId: string; loginAccount: string }): Promise<IntakeCheckAnswer> {
  return apiClient.get('/game-accounts/intake-check', { params })
}

export type { GameAccount }
