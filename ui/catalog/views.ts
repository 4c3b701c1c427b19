// Pages of the game catalogue by view key.
export const views: Record<string, () => Promise<unknown>> = {
  games: () => import('./GamesView.vue'),
  'game-servers': () => import('./GameServersView.vue'),
}
