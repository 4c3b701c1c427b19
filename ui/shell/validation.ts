// Form rules of the entry pages. The service enforces the same rules and messages.

export const USERNAME_PATTERN = /^[A-Za-z][A-Za-z0-9_.-]{3,31}$/
export const PHONE_PATTERN = /^1[3-9]\d{9}$/

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length
}

export interface RegisterForm {
  companyName: string
  contactName: string
  phone: string
  username: string
  password: string
  confirmPassword: string
}

/** First failing message in display order, or '' when the form is valid. */
export function validateRegisterForm(form: RegisterForm): string {
  const companyName = form.companyName.trim()
  if (!companyName) return '请输入公司名称'
  if (companyName.length > 50) return '公司名称最多 50 字'
  const contactName = form.contactName.trim()
  if (!contactName) return '请输入联系人'
  if (contactName.length > 20) return '联系人最多 20 字'
  if (!PHONE_PATTERN.test(form.phone.trim())) return '请输入 11 位手机号'
  if (!USERNAME_PATTERN.test(form.username.trim())) return '4–32 位，字母开头，可含字母、数字和 . _ -'
  if (utf8Length(form.password) < 8) return '密码至少 8 位'
  if (utf8Length(form.password) > 72) return '密码最多 72 位'
  if (!form.confirmPassword) return '请再次输入密码'
  if (form.confirmPassword !== form.password) return '两次输入的密码不一致'
  return ''
}

export interface CredentialsForm {
  username: string
  password: string
  confirmPassword: string
}

export type CredentialsErrors = Partial<Record<keyof CredentialsForm, string>>

/** Messages per field (shown under each field); empty object when valid. */
export function validateCredentialsForm(form: CredentialsForm, initialUsername: string): CredentialsErrors {
  const errors: CredentialsErrors = {}
  if (!form.username) errors.username = '请输入新登录账号'
  else if (!USERNAME_PATTERN.test(form.username)) errors.username = '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -，区分大小写'
  else if (form.username === initialUsername) errors.username = '请设置与初始账号不同的新账号'

  if (!form.password) errors.password = '请输入新密码'
  else {
    const bytes = utf8Length(form.password)
    if (bytes < 8 || bytes > 72) errors.password = '密码需为 8–72 字节'
  }

  if (!form.confirmPassword) errors.confirmPassword = '请再次输入新密码'
  else if (form.confirmPassword !== form.password) errors.confirmPassword = '两次密码不一致'
  return errors
}
