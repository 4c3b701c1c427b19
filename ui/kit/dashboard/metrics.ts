// Number texts of the dashboard figures, the change against the previous period, and day keys.

/** How a figure reads: counts, money, ratios (0.25 = 25 %), days; columns may also hold text. */
export type MetricKind = 'count' | 'money' | 'rate' | 'days' | 'text'

/** A change against the previous period; `trend` is -1, 0 or 1. */
export interface MetricChange {
  text: string
  trend: -1 | 0 | 1
}

let groupFormat: Intl.NumberFormat | undefined
let moneyFormat: Intl.NumberFormat | undefined

function isEmpty(value: unknown): boolean {
  return value === null || value === undefined || value === ''
}

/** The value as a finite number, or undefined (empty, not a number). Money arrives as text. */
export function metricNumber(value: unknown): number | undefined {
  if (isEmpty(value)) return undefined
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value)
    return Number.isFinite(n) ? n : undefined
  }
  return undefined
}

/** The text of a figure by its kind: "—" when empty, the value itself when it is not a number. */
export function formatMetric(value: unknown, kind: MetricKind): string {
  if (isEmpty(value)) return '—'
  if (kind === 'text') return String(value)
  const n = metricNumber(value)
  if (n === undefined) return String(value)
  switch (kind) {
    case 'money':
      moneyFormat ??= new Intl.NumberFormat('zh-CN', { minimumFractionDigits: 2, maximumFractionDigits: 2 })
      return `¥${moneyFormat.format(n)}`
    case 'rate':
      return `${(n * 100).toFixed(2)}%`
    case 'days':
      return n.toFixed(1)
    default:
      groupFormat ??= new Intl.NumberFormat('zh-CN')
      return groupFormat.format(n)
  }
}

// The sign of a difference as it is shown: a difference that rounds to zero is no change, so
// floating-point noise never paints a badge "-0.00".
function rounded(d: number, digits: number): { value: number; trend: -1 | 0 | 1 } {
  const f = 10 ** digits
  const value = Math.round(d * f) / f
  return { value: value === 0 ? 0 : value, trend: value > 0 ? 1 : value < 0 ? -1 : 0 }
}

/**
 * The change of a figure against its previous value: percentage points for rates, else the
 * relative change in per cent; nothing when a side is missing or (not for rates) the previous is 0.
 */
export function metricChange(value: unknown, previous: unknown, kind: MetricKind): MetricChange | undefined {
  const v = metricNumber(value)
  const p = metricNumber(previous)
  if (v === undefined || p === undefined) return undefined
  if (kind === 'rate') {
    const d = rounded((v - p) * 100, 2)
    return { text: `${d.value >= 0 ? '+' : ''}${d.value.toFixed(2)} 个百分点`, trend: d.trend }
  }
  if (p === 0) return undefined
  const a = rounded(((v - p) / Math.abs(p)) * 100, 1)
  return { text: `${a.value >= 0 ? '+' : ''}${a.value.toFixed(1)}%`, trend: a.trend }
}

/** The badge colour of a change: pink when it went the bad way, green the good way, muted when flat. */
export function changeTone(trend: number, inverse = false): 'muted' | 'worse' | 'better' {
  if (trend === 0) return 'muted'
  return trend > 0 === inverse ? 'worse' : 'better'
}

/** A sparkline is worth drawing with at least two values that are not all equal. */
export function sparkVisible(values: readonly number[] | undefined): boolean {
  return !!values && values.length >= 2 && values.some((v) => v !== values[0])
}

const pad = (n: number) => String(n).padStart(2, '0')

/** "YYYY-MM-DD" of a date in local time. */
export function formatYmd(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`
}

/** "YYYY-MM-DD" of the local day n days before today. */
export function ymdDaysAgo(n: number, now: Date = new Date()): string {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate() - n)
  return formatYmd(d)
}
