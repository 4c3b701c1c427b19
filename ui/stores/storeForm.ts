// The store dialog's form: its values, the rules (the service repeats them and
// answers the same messages) and the bodies it sends.
import { z } from 'zod'
import type { ChannelAccount, StoreDistribution, StoreFieldsBody, StoreIdentity } from './api'
import { distributionOf } from './display'

export const SUPPORTED_PLATFORMS = ['pangxie', 'panzhi']
export const PERSONAL_PLATFORMS = ['pangxie']
export const MAX_RANGES = 10
export const MAX_WINDOWS = 5

export type LoginMethod = 'account' | 'session'

export interface StoreFormValues {
  target: string
  accountType: StoreIdentity
  storeName: string
  loginAccount: string
  password: string
  curl: string
  sellerPhone: string
  contactQq: string
  contactWechat: string
  subAccountId: string
  notes: string
  enabled: boolean
  distribution: StoreDistribution
}

export function initialValues(item: ChannelAccount | null | undefined, firstPlatform: string): StoreFormValues {
  return {
    target: item?.channelCode ?? firstPlatform,
    accountType: item?.accountType ?? 'merchant',
    storeName: item?.storeName ?? '',
    loginAccount: '',
    password: '',
    curl: '',
    sellerPhone: item?.sellerPhone ?? '',
    contactQq: item?.contactQq ?? '',
    contactWechat: item?.contactWechat ?? '',
    subAccountId: item?.subAccountId ?? '',
    notes: item?.notes ?? '',
    enabled: item?.enabled ?? true,
    distribution: distributionOf(item?.distribution),
  }
}

const int = (min: number, max: number) =>
  z.coerce
    .number({ invalid_type_error: '须为整数' })
    .refine((n) => Number.isInteger(n), '须为整数')
    .refine((n) => n >= min, `最小 ${min}`)
    .refine((n) => n <= max, `最大 ${max}`)

const amount = /^\d{1,8}(\.\d{1,2})?$/
const signedAmount = /^-?\d{1,8}(\.\d{1,2})?$/
const time = /^([01]\d|2[0-3]):[0-5]\d$/

const markup = z
  .string()
  .transform((s) => s.trim())
  .refine((s) => signedAmount.test(s), '须为金额，最多两位小数，可为负数')

const range = z
  .object({
    min: z
      .string()
      .transform((s) => s.trim())
      .refine((s) => amount.test(s), '须为金额，最多两位小数'),
    max: z
      .string()
      .transform((s) => s.trim())
      .refine((s) => s === '' || amount.test(s), '须为金额，最多两位小数'),
    ratio: int(1, 1000),
    markup,
  })
  .superRefine((r, ctx) => {
    if (r.max !== '' && amount.test(r.max) && amount.test(r.min) && Number(r.max) <= Number(r.min))
      ctx.addIssue({ code: z.ZodIssueCode.custom, path: ['max'], message: '须大于最小价格' })
  })

const window = z
  .object({
    start: z.string().refine((s) => time.test(s), '格式为 HH:MM'),
    end: z.string().refine((s) => time.test(s), '格式为 HH:MM'),
  })
  .superRefine((w, ctx) => {
    if (time.test(w.start) && time.test(w.end) && w.end <= w.start)
      ctx.addIssue({ code: z.ZodIssueCode.custom, path: ['end'], message: '须晚于开始时间' })
  })

export const storeFormSchema = z.object({
  target: z.string().min(1, '请选择平台'),
  accountType: z.enum(['merchant', 'personal']),
  storeName: z
    .string()
    .transform((s) => s.trim())
    .refine((s) => [...s].length <= 50, '最多 50 个字'),
  loginAccount: z
    .string()
    .transform((s) => s.trim())
    .refine((s) => [...s].length <= 100, '最多 100 个字符'),
  password: z.string().refine((s) => [...s].length <= 64, '最多 64 个字符'),
  curl: z.string().refine((s) => [...s].length <= 65536, '内容过长'),
  sellerPhone: z
    .string()
    .transform((s) => s.trim())
    .refine((s) => s === '' || /^[\d+-]{5,20}$/.test(s), '只能包含数字、加号或短横线，5 到 20 位'),
  contactQq: z
    .string()
    .transform((s) => s.trim())
    .refine((s) => s === '' || /^[1-9]\d{4,11}$/.test(s), '须为 5 到 12 位数字'),
  contactWechat: z
    .string()
    .transform((s) => s.trim())
    .refine((s) => /^[A-Za-z0-9_-]{0,30}$/.test(s), '只能包含字母、数字、下划线或短横线')
    .refine((s) => s === '' || s.length >= 5, '5 到 30 位'),
  subAccountId: z
    .string()
    .transform((s) => s.trim())
    .refine((s) => /^[A-Za-z0-9_-]{0,64}$/.test(s), '只能包含字母、数字、下划线或短横线'),
  notes: z.string().refine((s) => [...s].length <= 1000, '最多 1000 个字'),
  enabled: z.boolean(),
  distribution: z.object({
    ratio: int(1, 1000),
    markup,
    priceRanges: z.array(range).max(MAX_RANGES, '最多 10 条区间价格'),
    listDelayMinutes: int(0, 1440),
    intervalSeconds: int(0, 600),
    pushEnabled: z.boolean(),
    renovateEnabled: z.boolean(),
    renovateAfterDays: int(1, 90),
    renovateDailyLimit: int(0, 1000),
    renovateGameIds: z.array(z.string()),
    renovateWindows: z.array(window).min(1, '至少一段').max(MAX_WINDOWS, '最多 5 段'),
  }),
})

export type StoreFormOutput = z.output<typeof storeFormSchema>

/** Field errors by dotted path ("distribution.priceRanges.1.max"), first message per field. */
export function validateStoreForm(
  values: StoreFormValues,
): { ok: true; data: StoreFormOutput } | { ok: false; errors: Record<string, string> } {
  const r = storeFormSchema.safeParse(values)
  if (r.success) return { ok: true, data: r.data }
  const errors: Record<string, string> = {}
  for (const issue of r.error.issues) {
    const key = issue.path.join('.')
    errors[key] ??= issue.message
  }
  return { ok: false, errors }
}

/** The store fields sent by create and update (credentials apart). */
export function storeFields(v: StoreFormOutput): StoreFieldsBody & { channelCode: string } {
  const personal = PERSONAL_PLATFORMS.includes(v.target) && v.accountType === 'personal'
  return {
    channelCode: v.target,
    accountType: personal ? 'personal' : 'merchant',
    storeName: v.storeName,
    notes: v.notes,
    enabled: v.enabled,
    sellerPhone: v.sellerPhone,
    contactQq: v.contactQq,
    contactWechat: v.contactWechat,
    subAccountId: personal ? '' : v.subAccountId,
    distribution: {
      ...v.distribution,
      priceRanges: v.distribution.priceRanges.map((r) => ({ ...r, ratio: Number(r.ratio) })),
    },
  }
}

/** Credentials only when typed. */
export function credentials(v: StoreFormOutput): { loginAccount?: string; password?: string } {
  const out: { loginAccount?: string; password?: string } = {}
  if (v.loginAccount) out.loginAccount = v.loginAccount
  if (v.password) out.password = v.password
  return out
}
