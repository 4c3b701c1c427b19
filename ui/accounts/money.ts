// Derived money figures of one account.

function cents(text: string | null | undefined): number | null {
  if (text == null || text === '') return null
  const n = Number(text)
  return Number.isFinite(n) ? Math.round(n * 100) : null
}

/** Selling minus cost with two decimals; only when both are present. */
export function grossProfit(selling?: string | null, cost?: string | null): string | null {
  const s = cents(selling)
  const c = cents(cost)
  if (s == null || c == null) return null
  return ((s - c) / 100).toFixed(2)
}

/** round((selling − cost) ÷ selling × 100), only when selling is above 0. */
export function marginPercent(selling?: string | null, cost?: string | null): number | null {
  const s = cents(selling)
  const c = cents(cost)
  if (s == null || c == null || s <= 0) return null
  return Math.round(((s - c) / s) * 100)
}

export function marginTone(percent: number): 'green' | 'yellow' | 'red' {
  if (percent >= 30) return 'green'
  if (percent >= 10) return 'yellow'
  return 'red'
}

/** "¥" followed by the string as received, "—" when empty. */
export function moneyText(value?: string | null): string {
  return value == null || value === '' ? '—' : `¥${value}`
}

const MONEY_PATTERN = /^\d{1,10}(\.\d{1,2})?$/
export function isMoneyText(value: string): boolean {
  return MONEY_PATTERN.test(value)
}

/** Whole days since `time`, never below 0. */
export function daysSince(time: string | null | undefined, now: number): number | null {
  if (!time) return null
  const t = Date.parse(time)
  if (Number.isNaN(t)) return null
  return Math.max(0, Math.floor((now - t) / 86_400_000))
}
