// The inventory's service calls.
import { apiClient, patchEncrypted, postEncrypted, withIdempotencyKey } from '@/core'
import type { AccountListAnswer, GameAccount, GameAccountDetail, ImagePayload, IntakeCheckAnswer } from './types'

const enc = encodeURIComponent

export function getAccountApi(id: string): Promise<GameAccountDetail> {
  return apiClient.get(`/game-accounts/${enc(id)}`)
}

/* ---------- the inventory page and the detail dialog ---------- */

export function listAccountsApi(params: Record<string, unknown>): Promise<AccountListAnswer> {
  return apiClient.get('/game-accounts', { params })
}

/** The editor's values of a saved account (JWE, with the editing session's idempotency key). */
export function saveAccountApi(id: string, values: Record<string, unknown>, idempotencyKey: string): Promise<GameAccount> {
  return patchEncrypted(`/game-accounts/${enc(id)}`, values, withIdempotencyKey(idempotencyKey))
}

/** A partial change without idempotency key (the table's note editor sends only `notes`). */
export function updateAccountApi(id: string, values: Record<string, unknown>): Promise<GameAccount> {
  return patchEncrypted(`/game-accounts/${enc(id)}`, values)
}

export interface PublicProduct {
  productTitle?: string
  productDescription?: string
  attributes: { label: string; displayValue: unknown; unit?: string }[]
  screenshots: { id: string; purpose: string }[]
}
export function getPublicProductApi(id: string): Promise<PublicProduct> {
  return apiClient.get(`/game-accounts/${enc(id)}/public-product`)
}

export interface AccountDataSources {
  entry: {
    source?: string
    channelName?: string
    productCode?: string
    productId?: string
    syncedAt?: string
    createdBy?: string
    createdAt?: string
  }
  fields: { field: string; label: string; value?: string; source?: string; at?: string }[]
  listings: {
    id: string
    storeName?: string
    externalCode?: string
    externalId?: string
    unlinkedAt?: string
    withdrawnAt?: string
    lastSyncedAt?: string
  }[]
  changes: {
    id: string
    field: string
    before?: string
    after?: string
    source?: string
    reason?: string
    operator?: string
    createdAt?: string
  }[]
  issues: {
    id: string
    type: string
    status: string
    channelName?: string
    fieldLabel?: string
    localValue?: string
    sourceValue?: string
    history: { note: string; operator?: string; at?: string }[]
  }[]
}
export function getAccountDataSourcesApi(id: string): Promise<AccountDataSources> {
  return apiClient.get(`/game-accounts/${enc(id)}/data-sources`)
}

export interface BatchUpdateAnswer {
  items: { id: string; number?: string; success: boolean; reason?: string }[]
}
/** One batch change (plain JSON); the dialog sends one idempotency key per opening. */
export function batchUpdateAccountsApi(body: Record<string, unknown>, idempotencyKey?: string): Promise<BatchUpdateAnswer> {
  return apiClient.patch('/game-accounts/batch', body, idempotencyKey ? withIdempotencyKey(idempotencyKey) : undefined)
}

export function createAccountApi(values: Record<string, unknown>, idempotencyKey: string): Promise<{ id: string }> {
  return postEncrypted('/game-accounts', values, withIdempotencyKey(idempotencyKey))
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

export function checkAccountIntakeApi(params: { gameId: string; loginAccount: string }): Promise<IntakeCheckAnswer> {
  return apiClient.get('/game-accounts/intake-check', { params })
}

export type { GameAccount }

/* ---------- pictures from the phone ---------- */

export interface PhoneUploadSession {
  id: string
  token: string
  /** "HOST:PORT" (or "HOST") entries a phone on the LAN reaches the service at. */
  lanHosts: string[]
}
export interface PhoneUploadItem {
  seq: number
  data: string
  mimeType: string
  purpose: string
}
export interface PhoneUploadPoll {
  received: number
  items: PhoneUploadItem[]
}

export function createPhoneUploadApi(body: { label: string; purpose: string }): Promise<PhoneUploadSession> {
  return apiClient.post('/phone-uploads', body)
}

/** `after`: the last `seq` filed; what follows it is answered (again, if an answer got lost). */
export function getPhoneUploadApi(id: string, after: number): Promise<PhoneUploadPoll> {
  return apiClient.get(`/phone-uploads/${enc(id)}`, { params: { after }, ignoreToast: true })
}

export function closePhoneUploadApi(id: string): Promise<void> {
  return apiClient.delete(`/phone-uploads/${enc(id)}`, { ignoreToast: true })
}

export function getPublicPhoneUploadApi(token: string): Promise<{ label: string; purpose: string }> {
  return apiClient.get(`/public/phone-uploads/${enc(token)}`, { ignoreToast: true, suppressAuthExpired: true })
}

export function uploadPublicPhoneImageApi(token: string, payload: ImagePayload & { purpose: string }): Promise<void> {
  return apiClient.post(`/public/phone-uploads/${enc(token)}`, payload, { ignoreToast: true, suppressAuthExpired: true })
}

/* ---------- the tenant's account settings (kept on the "业务配置" page) ---------- */

export interface AccountSettings {
  saleWaitReminderDays: number
}

export function getAccountSettingsApi(): Promise<AccountSettings> {
  return apiClient.get('/company/account-settings')
}

export function updateAccountSettingsApi(body: AccountSettings): Promise<AccountSettings> {
  return apiClient.put('/company/account-settings', body)
}
