/** "—" for null, undefined or the empty text; otherwise the value as text. */
export function tableText(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—'
  return String(value)
}

// Date.prototype.toLocaleString builds a new formatter on every call, which costs far more than the
// formatting itself; a table of a hundred rows with three time columns felt it. One formatter each,
// built on first use, gives the same text as toLocaleString('zh-CN', { hour12: false }) and
// toLocaleDateString('zh-CN').
let dateTimeFormat: Intl.DateTimeFormat | undefined
let dayFormat: Intl.DateTimeFormat | undefined

/** A local date and time in the zh-CN form, or "—" for an empty value. */
export function readableDate(value: unknown): string {
  if (value === null || value === undefined || value === '' || value === 0) return '—'
  const date = value instanceof Date ? value : new Date(value as string | number)
  if (Number.isNaN(date.getTime())) return String(value)
  dateTimeFormat ??= new Intl.DateTimeFormat('zh-CN', {
    hour12: false,
    year: 'numeric',
    month: 'numeric',
    day: 'numeric',
    hour: 'numeric',
    minute: 'numeric',
    second: 'numeric',
  })
  return dateTimeFormat.format(date)
}

/** The local date of a value in the zh-CN form, "—" when empty. */
export function readableDay(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—'
  const date = value instanceof Date ? value : new Date(value as string | number)
  if (Number.isNaN(date.getTime())) return String(value)
  dayFormat ??= new Intl.DateTimeFormat('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric' })
  return dayFormat.format(date)
}

/**
 * Money text: "—" when empty (the number 0 included); "¥" with two decimals when the value reads
 * as a finite number, else "¥" followed by the value as it is. Money arrives as decimal text,
 * so the text "0" shows "¥0.00".
 */
export function priceText(value: unknown): string {
  if (value === null || value === undefined || value === '' || value === 0) return '—'
  const n = typeof value === 'number' ? value : typeof value === 'string' && value.trim() !== '' ? Number(value) : Number.NaN
  if (Number.isFinite(n)) return `¥${n.toFixed(2)}`
  return `¥${String(value)}`
}

export type ToneName = 'blue' | 'brand' | 'cyan' | 'green' | 'grey' | 'orange' | 'pink' | 'purple' | 'yellow'

/** Soft background with a darker text of the same hue, per tone. */
export const tones: Record<ToneName, string> = {
  blue: 'bg-data-blue-soft text-data-blue-ink',
  brand: 'bg-primary/10 text-primary',
  cyan: 'bg-data-cyan-soft text-data-cyan-ink',
  green: 'bg-data-green-soft text-data-green-ink',
  grey: 'bg-data-grey-soft text-data-grey-ink',
  orange: 'bg-data-orange-soft text-data-orange-ink',
  pink: 'bg-data-pink-soft text-data-pink-ink',
  purple: 'bg-data-purple-soft text-data-purple-ink',
  yellow: 'bg-data-yellow-soft text-data-yellow-ink',
}

/** The classes of a tone by name; an unknown name gives none. */
export function toneClass(tone: string | null | undefined): string {
  return tone && Object.prototype.hasOwnProperty.call(tones, tone) ? tones[tone as ToneName] : ''
}

export function enabledTone(enabled: boolean | null | undefined): string {
  return enabled ? tones.green : tones.grey
}

/** What a metric shows: "—" on error (error wins), "…" while loading, else the value. */
export function metricValueText(value: unknown, loading?: boolean, error?: boolean): string {
  if (error) return '—'
  if (loading) return '…'
  return value === null || value === undefined ? '' : String(value)
}
