/* Date and time texts of the pickers: "HH:mm", local "YYYY-MM-DDTHH:mm" and ISO with offset. */

const pad = (n: number) => String(n).padStart(2, '0')

export function timeText(hour: number, minute: number): string {
  return `${pad(hour)}:${pad(minute)}`
}

/** Hour and minute of "HH:mm" (characters 1–2 and 4–5); undefined when empty or unreadable. */
export function readTime(value: string | null | undefined): { hour?: number; minute?: number } {
  if (!value) return {}
  const hour = Number(value.slice(0, 2))
  const minute = Number(value.slice(3, 5))
  return { hour: Number.isInteger(hour) ? hour : undefined, minute: Number.isInteger(minute) ? minute : undefined }
}

/** TimePicker: picking one column keeps the other (0 when none). */
export function composeTime(value: string | null | undefined, part: { hour?: number; minute?: number }): string {
  const cur = readTime(value)
  return timeText(part.hour ?? cur.hour ?? 0, part.minute ?? cur.minute ?? 0)
}

export function localText(date: Date): string {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}T${pad(date.getHours())}:${pad(date.getMinutes())}`
}

/** Bounds reduced to "YYYY-MM-DDTHH:mm" so that text comparison orders them like times. */
export function normalizeBound(bound: string | null | undefined): string | undefined {
  if (!bound) return undefined
  return /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}/.test(bound)
    ? bound.slice(0, 16)
    : /^\d{4}-\d{2}-\d{2}$/.test(bound)
      ? `${bound}T00:00`
      : undefined
}

export function clampLocal(value: string, min?: string, max?: string): string {
  const lo = normalizeBound(min)
  const hi = normalizeBound(max)
  if (lo && value < lo) return lo
  if (hi && value > hi) return hi
  return value
}

/** The base of a change: the value, or now clamped into [min, max]. */
export function pickerBase(value: string | null | undefined, min?: string, max?: string, now: Date = new Date()): string {
  if (value && /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}$/.test(value.slice(0, 16))) return value.slice(0, 16)
  return clampLocal(localText(now), min, max)
}

export function pickDate(base: string, date: string, min?: string, max?: string): string {
  return clampLocal(`${date}${base.slice(10, 16)}`, min, max)
}
export function pickHour(base: string, hour: number, min?: string, max?: string): string {
  return clampLocal(`${base.slice(0, 11)}${pad(hour)}${base.slice(13, 16)}`, min, max)
}
export function pickMinute(base: string, minute: number, min?: string, max?: string): string {
  return clampLocal(`${base.slice(0, 14)}${pad(minute)}`, min, max)
}

/** An hour is disabled only when no minute of it lies in [min, max]. */
export function hourDisabled(base: string, hour: number, min?: string, max?: string): boolean {
  const lo = normalizeBound(min)
  const hi = normalizeBound(max)
  const day = base.slice(0, 10)
  const start = `${day}T${pad(hour)}:00`
  const end = `${day}T${pad(hour)}:59`
  return (!!lo && end < lo) || (!!hi && start > hi)
}

export function minuteDisabled(base: string, minute: number, min?: string, max?: string): boolean {
  const lo = normalizeBound(min)
  const hi = normalizeBound(max)
  const t = `${base.slice(0, 14)}${pad(minute)}`
  return (!!lo && t < lo) || (!!hi && t > hi)
}

/** "+08:00" / "-05:00" for the local offset in effect at that date. */
export function offsetText(date: Date): string {
  const minutes = -date.getTimezoneOffset()
  const sign = minutes >= 0 ? '+' : '-'
  const abs = Math.abs(minutes)
  return `${sign}${pad(Math.floor(abs / 60))}:${pad(abs % 60)}`
}

/** DateTimeInput: local "YYYY-MM-DDTHH:mm" → ISO with seconds and the local offset; never "Z". */
export function localToIso(local: string | null | undefined): string | undefined {
  if (!local) return undefined
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(local)
  if (!m) return undefined
  const date = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), 0)
  return `${local.slice(0, 16)}:00${offsetText(date)}`
}

/** DateTimeInput shown value: the model as local "YYYY-MM-DDTHH:mm"; unreadable shows empty. */
export function isoToLocal(iso: string | null | undefined): string {
  if (!iso) return ''
  const d = new Date(iso)
  return Number.isNaN(d.getTime()) ? '' : localText(d)
}
