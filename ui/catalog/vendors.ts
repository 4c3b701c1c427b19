import type { Game } from './types'

const collator = new Intl.Collator('zh-CN')

/** Distinct non-empty vendors of the games, for the vendor filters. */
export function vendorOptions(games: readonly Pick<Game, 'vendor'>[]): { label: string; value: string }[] {
  const set = new Set<string>()
  for (const game of games) {
    const vendor = (game.vendor ?? '').trim()
    if (vendor) set.add(vendor)
  }
  return [...set].sort((a, b) => collator.compare(a, b)).map((v) => ({ label: v, value: v }))
}
