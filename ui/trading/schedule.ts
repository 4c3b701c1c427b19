// Time texts of scheduled listings, shared by the store picker, the inventory and the task center.

const two = (n: number) => String(n).padStart(2, '0')

/** "MM-DD HH:mm" in local time, with "YYYY-" in front when the year is not the current one. */
export function scheduleTimeText(time: string | number | Date, now: number = Date.now()): string {
  const d = new Date(time)
  if (Number.isNaN(d.getTime())) return ''
  const text = `${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`
  return d.getFullYear() === new Date(now).getFullYear() ? text : `${d.getFullYear()}-${text}`
}

/** The time left until `time`: "还有 d 天 h 小时", "还有 h 小时 m 分", "还有 m 分", or "已到点，等待执行". */
export function countdownText(time: string | number | Date | null | undefined, now: number): string {
  if (time === null || time === undefined || time === '') return ''
  const at = new Date(time).getTime()
  if (Number.isNaN(at)) return ''
  if (at <= now) return '已到点，等待执行'
  const minutes = Math.ceil((at - now) / 60_000)
  const d = Math.floor(minutes / 1440)
  const h = Math.floor((minutes % 1440) / 60)
  const m = minutes % 60
  if (d > 0) return `还有 ${d} 天 ${h} 小时`
  if (h > 0) return `还有 ${h} 小时 ${m} 分`
  return `还有 ${m} 分`
}
