// Day groups and relative times of the notification centre, in the viewer's local time.

const pad = (n: number) => String(n).padStart(2, '0')

function dayStart(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime()
}

/** "今天", "昨天", "{M}月{D}日" within this year, else "{Y}年{M}月{D}日". */
export function noticeDayLabel(iso: string, now: Date = new Date()): string {
  const d = new Date(iso)
  const days = Math.round((dayStart(now) - dayStart(d)) / 86_400_000)
  if (days === 0) return '今天'
  if (days === 1) return '昨天'
  if (d.getFullYear() === now.getFullYear()) return `${d.getMonth() + 1}月${d.getDate()}日`
  return `${d.getFullYear()}年${d.getMonth() + 1}月${d.getDate()}日`
}

/** "刚刚" under a minute, "{n} 分钟前" under an hour, "{n} 小时前" the same day, else "HH:mm". */
export function noticeRelativeTime(iso: string, now: Date = new Date()): string {
  const d = new Date(iso)
  const ms = now.getTime() - d.getTime()
  if (ms < 60_000) return '刚刚'
  if (ms < 3_600_000) return `${Math.floor(ms / 60_000)} 分钟前`
  if (dayStart(d) === dayStart(now)) return `${Math.floor(ms / 3_600_000)} 小时前`
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`
}

export interface DayGroup<T> {
  label: string
  items: T[]
}

/** Consecutive notices of one day under that day's label (the list is newest first). */
export function groupNoticesByDay<T extends { createdAt: string }>(items: readonly T[], now: Date = new Date()): DayGroup<T>[] {
  const out: DayGroup<T>[] = []
  for (const item of items) {
    const label = noticeDayLabel(item.createdAt, now)
    const last = out[out.length - 1]
    if (last && last.label === label) last.items.push(item)
    else out.push({ label, items: [item] })
  }
  return out
}
