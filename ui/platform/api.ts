// Service calls of the trading platforms' game directory and of the publish-page configuration
// snapshots, with their records.
import { apiClient } from '@/core'

const enc = encodeURIComponent

export type PlatformGameStatus = 'disabled' | 'enabled' | 'adapted'
export type PlatformCode = 'pangxie' | 'panzhi'

export interface PlatformGameReadiness {
  accountTypes: number
  servers: number
  attributes: number
  /** Platform code, ":" and a method ("import" or another word). */
  configs: string[]
}

/** A game of the 螃蟹 directory. */
export interface PlatformGame {
  id: string
  name: string
  iconUrl: string
  platformGameId: string
  opened: boolean
  batchImport: boolean | null
  templateUrl: string
  templateUpdatedAt: string
  panzhiGameId: string
  panzhiGameName: string
  status: PlatformGameStatus
  gameId: string
  gameName: string
  readiness?: PlatformGameReadiness
  error: string
}

export interface DirectorySyncSummary {
  count?: number | null
  opened?: number | null
  checkedAt?: string
  error?: string
  warning?: string
}

/** The directory summary the list and the sync action share. */
export interface DirectorySummary {
  syncing: boolean
  sync?: { pangxie?: DirectorySyncSummary }
  counts?: { enabled: number; adapted: number }
}

export interface PlatformGameList extends DirectorySummary {
  items: PlatformGame[]
  total: number
}

export interface PlatformGameQuery {
  keyword?: string
  status?: string
  opened?: string
  batchImport?: string
  page?: number
  pageSize?: number
}

export interface PanzhiMatch {
  id: string
  name: string
  exact: boolean
}

export type PlatformGameAction = 'enable' | 'panzhi' | 'adapt'

export function listPlatformGamesApi(query: PlatformGameQuery, options: { signal?: AbortSignal } = {}): Promise<PlatformGameList> {
  return apiClient.get('/saas/platform-games', { params: { ...query }, ...options })
}

export function syncPlatformGamesApi(): Promise<DirectorySummary & { queued: boolean }> {
  return apiClient.post('/saas/platform-games/actions/sync', {})
}

export function getPanzhiMatchesApi(id: string): Promise<{ items: PanzhiMatch[]; ready: boolean }> {
  return apiClient.get(`/saas/platform-games/${enc(id)}/panzhi-matches`)
}

export function runPlatformGameActionApi(
  id: string,
  action: PlatformGameAction,
  body: { panzhiGameId?: string } = {},
): Promise<PlatformGame> {
  return apiClient.post(`/saas/platform-games/${enc(id)}/actions/${action}`, body)
}

/* ---------- configuration snapshots ---------- */

export interface ConfigSummary {
  capturedAt: string
  fields: number
  servers: number
  shots: number
  error: string
  pending: number
}

export interface GameConfigItem {
  gameId: string
  gameName: string
  platforms: Partial<Record<PlatformCode, ConfigSummary>>
}

export interface ConfigRound {
  checkedAt?: string
  games?: number
  failed?: number
  error?: string
}

export interface GameConfigList {
  items: GameConfigItem[]
  sync?: ConfigRound
  syncing: boolean
}

export interface SnapshotField {
  key: string
  label: string
  required: boolean
  control: string
  options: { text: string }[]
  modes: string[]
}

export interface SnapshotServer {
  id: string
  label: string
  path: string[]
}

export interface ConfigSnapshot {
  fields: SnapshotField[]
  servers: SnapshotServer[]
  shots: { text: string }[]
  combos: number
  truncated: boolean
  errors: string[]
}

export type ChangeStatus = 'pending' | 'applied' | 'auto' | 'ignored'

export interface GameConfigChange {
  id: string
  kind: string
  fieldKey: string
  fieldLabel: string
  before: string
  after: string
  status: ChangeStatus | string
  result: string
  detectedAt: string
  resolvedAt: string
}

export interface GameConfigSnapshot {
  gameName: string
  state: {
    capturedAt: string
    platformGameId: string
    error: string
    snapshot?: Partial<ConfigSnapshot>
    changes: GameConfigChange[]
  }
}

export function listGameConfigsApi(): Promise<GameConfigList> {
  return apiClient.get('/saas/game-configs')
}

export function syncGameConfigsApi(): Promise<GameConfigList & { queued: boolean }> {
  return apiClient.post('/saas/game-configs/actions/sync', {})
}

export function getGameConfigApi(gameId: string, platform: PlatformCode): Promise<GameConfigSnapshot> {
  return apiClient.get(`/saas/game-configs/${enc(gameId)}/${platform}`)
}

export function runGameConfigActionApi(
  gameId: string,
  platform: PlatformCode,
  action: 'apply' | 'ignore',
  ids: string[],
): Promise<GameConfigSnapshot> {
  return apiClient.post(`/saas/game-configs/${enc(gameId)}/${platform}/actions/${action}`, { ids })
}
