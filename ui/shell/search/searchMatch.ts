// Pure rules of the global search: which menu pages a query finds (by text or by the pinyin of
// their titles, initials included) and which parts of a text to highlight.
import { match } from 'pinyin-pro'

export interface MenuPage {
  path: string
  label: string
  /** The menu group the page sits in ("系统设置"), shown as its description. */
  group?: string
}

function pinyinMatches(text: string, query: string): boolean {
  if (!/^[a-z0-9]+$/.test(query)) return false
  try {
    const found = match(text, query)
    return Array.isArray(found) && found.length > 0
  } catch {
    return false
  }
}

/** The query's words: trimmed, lower-cased, split on white space. */
export function queryWords(query: string): string[] {
  return query.trim().toLowerCase().split(/\s+/).filter(Boolean)
}

/**
 * Menu pages the query finds: every word must occur in the title (or the group), or the whole
 * query match the pinyin of the title ("zh" finds 账号管理). Pages whose title equals the
 * query come first; otherwise the menu order is kept.
 */
export function matchMenuPages(pages: readonly MenuPage[], query: string): MenuPage[] {
  const words = queryWords(query)
  if (words.length === 0) return []
  const whole = query.trim().toLowerCase()
  const seen = new Set<string>()
  const exact: MenuPage[] = []
  const rest: MenuPage[] = []
  for (const page of pages) {
    if (seen.has(page.path)) continue
    const label = page.label.toLowerCase()
    const text = `${label} ${(page.group ?? '').toLowerCase()}`
    const hit = words.every((w) => text.includes(w)) || pinyinMatches(page.label, whole.replace(/\s+/g, ''))
    if (!hit) continue
    seen.add(page.path)
    if (label === whole) exact.push(page)
    else rest.push(page)
  }
  return [...exact, ...rest]
}

export interface TextPart {
  text: string
  hit: boolean
}

/** The text cut into parts, each word of the query marked wherever it occurs (case-insensitive). */
export function highlightParts(text: string, query: string): TextPart[] {
  const words = queryWords(query)
  if (!text || words.length === 0) return text ? [{ text, hit: false }] : []
  const lower = text.toLowerCase()
  const marks = new Array<boolean>(text.length).fill(false)
  for (const w of words) {
    for (let at = lower.indexOf(w); at >= 0; at = lower.indexOf(w, at + 1)) marks.fill(true, at, at + w.length)
  }
  const parts: TextPart[] = []
  for (let i = 0; i < text.length; i++) {
    const last = parts[parts.length - 1]
    if (last && last.hit === marks[i]) last.text += text[i]
    else parts.push({ text: text[i], hit: marks[i] })
  }
  return parts
}
