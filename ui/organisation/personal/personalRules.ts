// Pure rules of the personal centre: the profile and password forms, the avatar choice and the
// device rows.
import type { LoginDevice } from '../api'

const bytes = (text: string) => new TextEncoder().encode(text).length
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export interface ProfileValues {
  displayName: string
  email: string
  phone: string
}

export function profileProblem(v: ProfileValues): string {
  const name = v.displayName.trim()
  if (!name) return '请输入显示名称'
  if ([...name].length > 80) return '显示名称最多80字'
  const email = v.email.trim()
  if (email && (email.length > 254 || !EMAIL.test(email))) return '请输入有效的邮箱地址'
  if ([...v.phone.trim()].length > 32) return '联系电话最多32字'
  return ''
}

export interface PasswordValues {
  currentPassword: string
  newPassword: string
  confirmPassword: string
}

/** Messages per field ("" when the field is acceptable). */
export function passwordProblems(v: PasswordValues): Record<keyof PasswordValues, string> {
  const out = { currentPassword: '', newPassword: '', confirmPassword: '' }
  if (!v.currentPassword) out.currentPassword = '请输入当前密码'
  if (!v.newPassword) out.newPassword = '请输入新密码'
  else if (bytes(v.newPassword) < 8 || bytes(v.newPassword) > 72) out.newPassword = '新密码需为8–72字节'
  else if (v.newPassword === v.currentPassword) out.newPassword = '新密码不能与当前密码相同'
  if (!v.confirmPassword) out.confirmPassword = '请再次输入新密码'
  else if (v.confirmPassword !== v.newPassword) out.confirmPassword = '两次输入的新密码不一致'
  return out
}

export const passwordDirty = (v: PasswordValues) => !!(v.currentPassword || v.newPassword || v.confirmPassword)

/** The pending avatar after choosing `value`: choosing the current avatar clears it. */
export function pendingAvatar(current: string, value: string): string {
  return value === current ? '' : value
}

export const AVATAR_MAX_BYTES = 2_097_152
export function avatarFileAcceptable(file: { type: string; size: number }): boolean {
  return (file.type === 'image/png' || file.type === 'image/jpeg') && file.size <= AVATAR_MAX_BYTES
}

/** The device column text: the desktop program whatever its browser field says. */
export function deviceName(d: Pick<LoginDevice, 'client' | 'browser'>): string {
  if (d.client === 'desktop') return '工作台桌面端'
  return d.browser || '未知浏览器'
}

const timeFormat = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hour12: false,
  timeZone: 'Asia/Shanghai',
})
export function deviceTime(iso: string): string {
  if (!iso) return '—'
  const t = new Date(iso)
  return Number.isNaN(t.getTime()) ? '—' : timeFormat.format(t)
}
