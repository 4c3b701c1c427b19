// Work the dashboard starts while its page is still being set up: the chart library and the
// first answer (range "today", all games). The page takes that answer when it asks for the same
// query soon after, so neither waits for the signed-in frame to finish rendering.
import { preloadCharts } from '@/kit'
import { getWorkbenchApi } from './api'
import type { WorkbenchData, WorkbenchQuery } from './types'

const FRESH_MS = 5_000
let early: { at: number; answer: Promise<WorkbenchData> } | undefined

export function warmUp(): void {
  preloadCharts()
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
