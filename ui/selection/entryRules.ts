// Checks of the entry dialog (the service checks the same again).
export interface EntryValues {
  name: string
  rate: unknown
  gameIds: string[]
  defaultGameId: string
}

export function entryErrors(v: EntryValues): Partial<Record<keyof EntryValues, string>> {
  const errors: Partial<Record<keyof EntryValues, string>> = {}
  const name = (v.name ?? '').trim()
  if (!name) errors.name = '请填写名称'
  else if ([...name].length > 20) errors.name = '名称最多20字'
  const rate = String(v.rate ?? '').trim()
  if (!/^-?\d+$/.test(rate)) errors.rate = '须为整数'
  else if (Number(rate) < 1) errors.rate = '最小 1'
  else if (Number(rate) > 500) errors.rate = '最大 500'
  if (v.defaultGameId && v.gameIds.length > 0 && !v.gameIds.includes(v.defaultGameId)) errors.defaultGameId = '默认游戏须在展示的游戏里'
  return errors
}

/** Buyer price in whole yuan: quote x rate %, rounded half up on cents. */
export function buyerPrice(quote: string, rate: number): string {
  const [whole, frac = ''] = quote.split('.')
  const cents = Number(whole) * 100 + Number((frac + '00').slice(0, 2))
  return String(Math.floor((cents * rate + 5000) / 10000))
}
