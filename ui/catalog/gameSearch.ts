import { match } from 'pinyin-pro'

const LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ'

function pinyinMatches(name: string, keyword: string): boolean {
  try {
    const found = match(name, keyword)
    return Array.isArray(found) && found.length > 0
  } catch {
    return false
  }
}

/** Initial letter of a game: the alphabetically first pinyin initial, else a Latin letter, else "#". */
export function gameInitial(name: string): string {
  const trimmed = (name ?? '').trim()
  if (trimmed) {
    for (const letter of LETTERS) {
      const found = match(trimmed, letter.toLowerCase())
      if (Array.isArray(found) && found[0] === 0) return letter
    }
    const latin = /[A-Za-z]/.exec(trimmed)
    if (latin) return latin[0].toUpperCase()
  }
  return '#'
}

/** Whether a game matches the search keyword (name, id, or pinyin of the name). */
export function gameMatches(game: { id: string; name: string }, keyword: string): boolean {
  const k = keyword.trim().toLowerCase()
  if (!k) return true
  if ((game.name ?? '').toLowerCase().includes(k)) return true
  if ((game.id ?? '').toLowerCase().includes(k)) return true
  return pinyinMatches(game.name ?? '', k)
}

/** The initial tabs: "全部" and the sorted distinct initials, or none when all share one. */
export function initialTabs(games: readonly { name: string }[]): string[] {
  const set = new Set(games.map((g) => gameInitial(g.name)))
  if (set.size <= 1) return []
  return ['全部', ...[...set].sort()]
}
