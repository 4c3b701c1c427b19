// The catalogue's collections in the shared reference data: games and game servers,
// readable by those who manage them and by those who enter accounts.
import { registerCatalogLoader } from '@/core'
import { listGameServersApi, listGamesApi } from './api'

export function registerCatalogLoaders(): void {
  registerCatalogLoader('games', { readKeys: ['games.view', 'account.create'], load: listGamesApi })
  registerCatalogLoader('game-servers', { readKeys: ['game-servers.view', 'account.create'], load: listGameServersApi })
}
