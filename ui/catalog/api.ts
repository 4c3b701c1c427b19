import { apiClient } from '@/core'
import type { AttributeForm, AttributeResource } from './types'

const gamePath = (gameId: string) => `/games/${encodeURIComponent(gameId)}`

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
