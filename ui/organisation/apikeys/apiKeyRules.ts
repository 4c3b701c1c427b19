// Rules of the API key page: the dialog's checks and how scopes and times read.
import type { ApiKeyBody, ApiKeyScope } from '../api'

export const NAME_MAX = 60

export function apiKeyProblem(body: ApiKeyBody, now = Date.now()): string {
  const name = body.name.trim()
  if (!name) return '请填写名称'
  if ([...name].length > NAME_MAX) return `名称最多${NAME_MAX}字`
  if (body.scopes.length === 0) return '请至少选择一项授权范围'
  if (body.expiresAt && !(Date.parse(body.expiresAt) > now)) return '过期时间需晚于当前时间'
  return ''
}

/** A scope as the table shows it; an id the service no longer lists shows as the id. */
export function scopeLabel(id: string, scopes: readonly ApiKeyScope[]): string {
  return scopes.find((s) => s.id === id)?.label ?? id
}

const timeFormat = new Intl.DateTimeFormat('zh-CN', {
  timeZone: 'Asia/Shanghai',
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
})

export function keyTime(iso: string, empty: string): string {
  if (!iso) return empty
  const t = Date.parse(iso)
  return Number.isNaN(t) ? iso : timeFormat.format(t)
}
