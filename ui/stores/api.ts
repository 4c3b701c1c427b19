// Service calls of the trading platforms (channels) and of the merchants' stores on them.
import { apiClient, patchEncrypted, postEncrypted } from '@/core'

const enc = encodeURIComponent

/* ---------- channels and their sync accounts ---------- */

/** A trading platform built into the service. */
export interface Channel {
  id: string
  code: string
  name: string
  iconUrl?: string
  loginUrl?: string
  enabled: boolean
}

export type SyncAccountType = 'merchant' | 'personal'

/** The operator's own account on a trading platform, used to read its directory and configuration. */
export interface PlatformSyncAccount {
  id: string
  channelCode: string
  /** 螃蟹 only. */
  accountType?: SyncAccountType | ''
  notes: string
  loginAccountMasked: string
  credentialBound: boolean
  externalUserId: string
  enabled: boolean
  /** "verified", "expired"; anything else means not signed in. */
  connectionStatus: string
}

/** What a sync-account form sends; empty sign-in name or password are left out so the saved ones stay. */
export interface SyncAccountBody {
  accountType?: SyncAccountType
  notes: string
  loginAccount?: string
  password?: string
}

export function listChannelsApi(): Promise<{ items: Channel[] }> {
  return apiClient.get('/saas/channels')
}

export function updateChannelApi(code: string, body: { enabled: boolean }): Promise<Channel> {
  return apiClient.patch(`/saas/channels/${enc(code)}`, body)
}

export function listSyncAccountsApi(): Promise<{ items: PlatformSyncAccount[] }> {
  return apiClient.get('/saas/sync-accounts')
}

// Sync-account bodies carry credentials: they travel encrypted.
export function createSyncAccountApi(body: SyncAccountBody & { channelCode: string }): Promise<PlatformSyncAccount> {
  return postEncrypted('/saas/sync-accounts', body)
}

export function updateSyncAccountApi(id: string, body: SyncAccountBody): Promise<PlatformSyncAccount> {
  return patchEncrypted(`/saas/sync-accounts/${enc(id)}`, body)
}

export function deleteSyncAccountApi(id: string): Promise<unknown> {
  return apiClient.delete(`/saas/sync-accounts/${enc(id)}`)
}
