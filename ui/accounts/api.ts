// The inventory's service calls.
import { apiClient, postEncrypted, withIdempotencyKey } from '@/core'
import type { GameAccount, GameAccountDetail, ImagePayload, IntakeCheckAnswer } from './types'

const enc = encodeURIComponent

export function getAccountApi(id: string): Promise<GameAccountDetail> {
  return apiClient.get(`/game-accounts/${enc(id)}`)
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
