// The catalogue's collections in the shared reference data: games and game servers,
// readable by those who manage them and by those who enter accounts.
import { COLLECTION_READ_KEYS, registerCatalogLoader } from '@/core'
import { listGameServersApi, listGamesApi } from './api'

export function registerCatalogLoaders(): void {
  registerCatalogLoader('games', { readKeys: COLLECTION_READ_KEYS.games, load: listGamesApi })
  registerCatalogLoader('game-servers', { readKeys: COLLECTION_READ_KEYS['game-servers'], load: listGameServersApi })
}
