import { describe, expect, it } from 'vitest'
import { validateCredentialsForm, validateRegisterForm, type RegisterForm } from './validation'

const good: RegisterForm = {
  companyName: '星河数码',
  contactName: '王五',
  phone: '13800138000',
  username: 'dealer01',
  password: 'secret-pass',
  confirmPassword: 'secret-pass',
}

describe('registration form', () => {
  it('accepts a valid form', () => {
    expect(validateRegisterForm(good)).toBe('')
  })

  it.each<[Partial<RegisterForm>, string]>([
    [{ companyName: '   ' }, '请输入公司名称'],
    [{ companyName: '公'.repeat(51) }, '公司名称最多 50 字'],
    [{ contactName: '' }, '请输入联系人'],
    [{ contactName: '人'.repeat(21) }, '联系人最多 20 字'],
    [{ phone: '12800138000' }, '请输入 11 位手机号'],
    [{ phone: '1380013800' }, '请输入 11 位手机号'],
    [{ username: '1dealer' }, '4–32 位，字母开头，可含字母、数字和 . _ -'],
    [{ username: 'abc' }, '4–32 位，字母开头，可含字母、数字和 . _ -'],
    [{ username: 'a' + 'b'.repeat(32) }, '4–32 位，字母开头，可含字母、数字和 . _ -'],
    [{ password: 'short', confirmPassword: 'short' }, '密码至少 8 位'],
    [{ password: 'x'.repeat(73), confirmPassword: 'x'.repeat(73) }, '密码最多 72 位'],
    // 25 Chinese characters are 75 bytes: over the byte cap
    [{ password: '密'.repeat(25), confirmPassword: '密'.repeat(25) }, '密码最多 72 位'],
    [{ confirmPassword: '' }, '请再次输入密码'],
    [{ confirmPassword: 'other-pass' }, '两次输入的密码不一致'],
  ])('refuses %j with its message', (change, message) => {
    expect(validateRegisterForm({ ...good, ...change })).toBe(message)
  })

  it('accepts 32-character user names and trims fields', () => {
    expect(validateRegisterForm({ ...good, username: ' a' + 'b'.repeat(31) + ' ', phone: ' 19912345678 ' })).toBe('')
  })

  it('shows only the first failing field, in display order', () => {
    expect(validateRegisterForm({ ...good, companyName: '', phone: 'x' })).toBe('请输入公司名称')
  })
})

describe('initial credentials form', () => {
  const form = { username: 'newName', password: '密码密码', confirmPassword: '密码密码' }

  it('accepts four Chinese characters (12 bytes) and a new name', () => {
    expect(validateCredentialsForm(form, 'operator')).toEqual({})
  })

  it('refuses the initial name in the same case only', () => {
    expect(validateCredentialsForm({ ...form, username: 'operator' }, 'operator').username).toBe('请设置与初始账号不同的新账号')
    expect(validateCredentialsForm({ ...form, username: 'Operator' }, 'operator').username).toBeUndefined()
  })

  it('gives every field its own message', () => {
    expect(validateCredentialsForm({ username: '', password: '', confirmPassword: '' }, 'op')).toEqual({
      username: '请输入新登录账号',
      password: '请输入新密码',
      confirmPassword: '请再次输入新密码',
    })
    expect(validateCredentialsForm({ username: '9abc', password: '密'.repeat(25), confirmPassword: 'x' }, 'op')).toEqual({
      username: '账号需为 4–32 位，字母开头，可含字母、数字和 . _ -，区分大小写',
      password: '密码需为 8–72 字节',
      confirmPassword: '两次密码不一致',
    })
  })
})
