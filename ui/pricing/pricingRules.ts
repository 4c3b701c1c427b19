// The checks of the rule and batch dialogs (the service checks the same again).
import type { AutoPricingBatch, AutoPricingRule } from './types'

export type FieldErrors = Partial<Record<string, string>>

const MONEY = /^\d{1,10}(\.\d{1,2})?$/
const PERCENT = /^\d{1,4}(\.\d{1,2})?$/
const RUN_TIME = /^([01]\d|2[0-3]):[0-5]\d$/

const trimmed = (v: unknown) => (v === null || v === undefined ? '' : String(v).trim())

function whole(v: unknown): number | null {
  const s = trimmed(v)
  return /^-?\d+$/.test(s) ? Number(s) : null
}

function checkRange(errors: FieldErrors, min: unknown, max: unknown) {
  const lo = trimmed(min)
  const hi = trimmed(max)
  if (lo && !MONEY.test(lo)) errors.minPrice = '须为金额，最多两位小数'
  if (hi && !MONEY.test(hi)) errors.maxPrice = '须为金额，最多两位小数'
  if (lo && hi && MONEY.test(lo) && MONEY.test(hi) && Number(lo) > Number(hi)) errors.maxPrice = '最小金额不能大于最大金额'
}

function checkWait(errors: FieldErrors, v: unknown) {
  const n = whole(v)
  if (n === null) errors.waitDays = '须为整数'
  else if (n < 3) errors.waitDays = '不得低于 3 天'
  else if (n > 365) errors.waitDays = '最大 365'
}

function checkRate(errors: FieldErrors, v: unknown) {
  if (!PERCENT.test(trimmed(v))) errors.minProfitRate = '须为百分比，最多两位小数'
}

export function validateRule(r: AutoPricingRule): FieldErrors {
  const errors: FieldErrors = {}
  if (r.gameIds.length === 0) errors.gameIds = '请选择游戏'
  checkRange(errors, r.minPrice, r.maxPrice)
  checkWait(errors, r.waitDays)
  const percent = trimmed(r.percent)
  if (!PERCENT.test(percent)) errors.percent = '须为百分比，最多两位小数'
  else if (Number(percent) < 1 || Number(percent) >= 100) errors.percent = '须在 1% 到 99% 之间'
  checkRate(errors, r.minProfitRate)
  if (!RUN_TIME.test(trimmed(r.runTime))) errors.runTime = '格式为 HH:MM'
  const limit = whole(r.dailyLimit)
  if (limit === null) errors.dailyLimit = '须为整数'
  else if (limit < 1) errors.dailyLimit = '最小 1'
  else if (limit > 1000) errors.dailyLimit = '最大 1000'
  return errors
}

export function validateBatch(b: AutoPricingBatch): FieldErrors {
  const errors: FieldErrors = {}
  const amount = trimmed(b.amount)
  if (!MONEY.test(amount)) errors.amount = '须为金额，最多两位小数'
  else if (Number(amount) <= 0) errors.amount = '须大于 0'
  checkRange(errors, b.minPrice, b.maxPrice)
  checkWait(errors, b.waitDays)
  checkRate(errors, b.minProfitRate)
  return errors
}
