// The shared reference data seen through the catalogue's own records.
import { computed } from 'vue'
import { useCatalog } from '@/core'
import type { Game, GameServer } from './types'

export function useGameCatalog() {
  const catalog = useCatalog()
  // The store keeps what the catalogue's loaders (referenceData.ts) answered.
  const games = computed(() => catalog.data.games as unknown as Game[])
  const servers = computed(() => catalog.data['game-servers'] as unknown as GameServer[])
  return { catalog, games, servers }
}
