// Service calls of the game catalogue: games, game servers, platform values and the
// per-game attribute forms, with the records as the service sends them.
import { apiClient, type ApiRequestOptions } from '@/core'
import type { AccountType, AttributeForm, AttributeResource, Game, GameFieldSetting, GameServer, PlatformValueSet } from './types'

interface Items<T> {
  items: T[]
}

const itemsOf = <T>(answer: Partial<Items<T>> | null | undefined): T[] => (Array.isArray(answer?.items) ? answer.items : [])

/* ---------- games ---------- */

/** What the game editor writes; the service derives an empty `code` from the name. */
export interface GameInput {
  name: string
  code: string
  vendor: string
  enabled: boolean
  iconUrl: string
  coverUrl: string
  fieldSettings: Record<string, GameFieldSetting>
}

/** Account types are written as the whole list of a game, in order. */
export interface GameAccountTypesInput {
  accountTypes: AccountType[]
}

const gamePath = (gameId: string) => `/games/${encodeURIComponent(gameId)}`

export async function listGamesApi(options?: ApiRequestOptions): Promise<Game[]> {
  return itemsOf(await apiClient.get<Partial<Items<Game>>>('/games', options))
}

export function createGameApi(body: GameInput): Promise<Game> {
  return apiClient.post('/games', body)
}

export function updateGameApi(gameId: string, body: Partial<GameInput> | GameAccountTypesInput): Promise<Game> {
  return apiClient.patch(gamePath(gameId), body)
}

/* ---------- game servers ---------- */

/** A region has no parent; a server names its region. */
export interface GameServerInput {
  gameId: string
  parentId: string
  name: string
  code: string
  enabled: boolean
  selectable?: boolean
}

const serverPath = (serverId: string) => `/game-servers/${encodeURIComponent(serverId)}`

export async function listGameServersApi(options?: ApiRequestOptions): Promise<GameServer[]> {
  return itemsOf(await apiClient.get<Partial<Items<GameServer>>>('/game-servers', options))
}

export function createGameServerApi(body: GameServerInput): Promise<GameServer> {
  return apiClient.post('/game-servers', body)
}

export function updateGameServerApi(serverId: string, body: Partial<GameServerInput>): Promise<GameServer> {
  return apiClient.patch(serverPath(serverId), body)
}

export function deleteGameServerApi(serverId: string): Promise<unknown> {
  return apiClient.delete(serverPath(serverId))
}

/** The values each trading platform uses for a game's account types and servers. */
export async function listPlatformValuesApi(gameId: string): Promise<PlatformValueSet[]> {
  return itemsOf(await apiClient.get<Partial<Items<PlatformValueSet>>>('/game-servers/platform-values', { params: { gameId } }))
}

/* ---------- attribute forms ---------- */

export function getAttributeFormApi(gameId: string): Promise<AttributeForm> {
  return apiClient.get(`${gamePath(gameId)}/attribute-form`)
}

/** POST (no id) or PATCH (with id) one group, definition or option; answers the saved record. */
export function saveAttributeResource<T extends { id: string } = { id: string }>(
  gameId: string,
  resource: AttributeResource,
  data: Record<string, unknown>,
  id?: string,
): Promise<T> {
  const base = `${gamePath(gameId)}/attribute-${resource}`
  return id ? apiClient.patch(`${base}/${encodeURIComponent(id)}`, data) : apiClient.post(base, data)
}

export function deleteAttributeResource(gameId: string, resource: AttributeResource, id: string): Promise<unknown> {
  return apiClient.delete(`${gamePath(gameId)}/attribute-${resource}/${encodeURIComponent(id)}`)
}
