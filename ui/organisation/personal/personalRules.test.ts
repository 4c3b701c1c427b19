import { describe, expect, it } from 'vitest'
import { deviceName, deviceTime, passwordDirty, passwordProblems, pendingAvatar, profileProblem } from './personalRules'

describe('profile form', () => {
  it.each([
    [{ displayName: ' ' }, '请输入显示名称'],
    [{ displayName: '名'.repeat(81) }, '显示名称最多80字'],
    [{ email: 'x@' }, '请输入有效的邮箱地址'],
    [{ email: `${'a'.repeat(250)}@b.cn` }, '请输入有效的邮箱地址'],
    [{ email: '' }, ''],
    [{ email: 'a@b.cn' }, ''],
    [{ phone: '1'.repeat(33) }, '联系电话最多32字'],
  ])('%j -> %s', (extra, message) => {
    expect(profileProblem({ displayName: '张三', email: '', phone: '', ...extra })).toBe(message)
  })
})

describe('password form', () => {
  const base = { currentPassword: 'Password-1', newPassword: 'Password-2', confirmPassword: 'Password-2' }
  it.each([
    [{}, {}],
    [{ currentPassword: '' }, { currentPassword: '请输入当前密码' }],
    [{ newPassword: 'x'.repeat(7), confirmPassword: 'x'.repeat(7) }, { newPassword: '新密码需为8–72字节' }],
    [{ newPassword: 'x'.repeat(73), confirmPassword: 'x'.repeat(73) }, { newPassword: '新密码需为8–72字节' }],
    [{ newPassword: 'x'.repeat(72), confirmPassword: 'x'.repeat(72) }, {}],
    [{ newPassword: '密'.repeat(24), confirmPassword: '密'.repeat(24) }, {}],
    [{ newPassword: '密'.repeat(25), confirmPassword: '密'.repeat(25) }, { newPassword: '新密码需为8–72字节' }],
    [{ newPassword: 'Password-1', confirmPassword: 'Password-1' }, { newPassword: '新密码不能与当前密码相同' }],
    [{ confirmPassword: '' }, { confirmPassword: '请再次输入新密码' }],
    [{ confirmPassword: 'Password-3' }, { confirmPassword: '两次输入的新密码不一致' }],
  ])('%j', (extra, expected) => {
    expect(passwordProblems({ ...base, ...extra })).toEqual({ currentPassword: '', newPassword: '', confirmPassword: '', ...expected })
  })

  it('is dirty as soon as a field holds text', () => {
    expect(passwordDirty({ currentPassword: '', newPassword: '', confirmPassword: '' })).toBe(false)
    expect(passwordDirty({ currentPassword: '', newPassword: '', confirmPassword: 'x' })).toBe(true)
  })
})

describe('avatar and devices', () => {
  it('clears the pending choice when the current avatar is chosen', () => {
    expect(pendingAvatar('builtin:02', 'builtin:03')).toBe('builtin:03')
    expect(pendingAvatar('builtin:02', 'builtin:02')).toBe('')
  })

  it('names the desktop program whatever the browser says', () => {
    expect(deviceName({ client: 'desktop', browser: 'Chrome 126' })).toBe('工作台桌面端')
    expect(deviceName({ client: 'web', browser: '' })).toBe('未知浏览器')
    expect(deviceName({ client: 'web', browser: 'Edge 125' })).toBe('Edge 125')
    expect(deviceTime('')).toBe('—')
    expect(deviceTime('2026-01-01T00:00:00Z')).toBe('2026/01/01 08:00')
  })
})
