// The page's first list request starts while the page itself is still being set up, not once the
// filter bar, tabs and status strip have rendered and the table asks. The table takes the answer
// when its first request is the same one; any other request, or a later one, goes out as usual.
import { listAccountsApi } from '../api'
import type { AccountListAnswer } from '../types'

let pending: { key: string; answer: Promise<AccountListAnswer> } | null = null

export function prefetchAccounts(request: Record<string, unknown>) {
  const answer = listAccountsApi(request)
  answer.catch(() => {})
  pending = { key: JSON.stringify(request), answer }
}

/** Drops a started request nobody took. */
export function dropPrefetch() {
  pending = null
}

export function listAccounts(request: Record<string, unknown>): Promise<AccountListAnswer> {
  const started = pending
  pending = null
  return started && started.key === JSON.stringify(request) ? started.answer : listAccountsApi(request)
}
