// Texts of a failure history (newest first in the list).

export interface FailureRecord {
  attempt: number
  at: string
  step: string
  message: string
  request?: string
  httpStatus?: number
  response?: string
}

/** "POST /path · HTTP 502", or " · 未收到平台响应" without a status; "" without a request. */
export function failureRequestText(f: Pick<FailureRecord, 'request' | 'httpStatus'>): string {
  if (!f.request) return ''
  return f.httpStatus ? `${f.request} · HTTP ${f.httpStatus}` : `${f.request} · 未收到平台响应`
}

export function newestFirst<T>(failures: readonly T[]): T[] {
  return [...failures].reverse()
}
