// Work the dashboard starts while its page is still being set up: the first answer (range
// "today", all games). The page takes it when it asks for the same query soon after, so the
// figures do not wait for the signed-in frame to finish rendering. (The chart library starts with
// the page itself: evaluating it here would hold up the frame's first render.)
import { getWorkbenchApi } from './api'
import type { WorkbenchData, WorkbenchQuery } from './types'

const FRESH_MS = 5_000
let early: { at: number; answer: Promise<WorkbenchData> } | undefined

export function warmUp(): void {
  const answer = getWorkbenchApi({ range: 'today' })
  answer.catch(() => {})
  early = { at: Date.now(), answer }
}

/** The early answer for the page's first query, once, when it is that query and recent enough. */
export function takeEarlyAnswer(query: WorkbenchQuery, now = Date.now()): Promise<WorkbenchData> | undefined {
  const e = early
  early = undefined
  if (!e || now - e.at > FRESH_MS) return undefined
  if (query.range !== 'today' || query.gameId || query.from || query.to) return undefined
  return e.answer
}
