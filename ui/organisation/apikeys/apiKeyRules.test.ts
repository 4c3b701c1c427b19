import { describe, expect, it } from 'vitest'
import { apiKeyProblem, keyTime, scopeLabel } from './apiKeyRules'

const now = Date.parse('2026-06-01T00:00:00Z')
const ok = { name: '定时同步', scopes: ['catalog.read'], expiresAt: '' }

describe('API key dialog', () => {
  it.each([
    [ok, ''],
    [{ ...ok, name: '  ' }, '请填写名称'],
    [{ ...ok, name: '名'.repeat(61) }, '名称最多60字'],
    [{ ...ok, name: '名'.repeat(60) }, ''],
    [{ ...ok, scopes: [] }, '请至少选择一项授权范围'],
    [{ ...ok, expiresAt: '2026-05-31T23:59:59Z' }, '过期时间需晚于当前时间'],
    [{ ...ok, expiresAt: '2026-06-02T00:00:00+08:00' }, ''],
  ])('%o → %s', (body, message) => {
    expect(apiKeyProblem(body, now)).toBe(message)
  })

  it('shows a scope the service no longer lists as its id, and times in business time', () => {
    const scopes = [{ id: 'catalog.read', label: '读取游戏目录', description: '', grantable: true }]
    expect(scopeLabel('catalog.read', scopes)).toBe('读取游戏目录')
    expect(scopeLabel('orders.old', scopes)).toBe('orders.old')
    expect(keyTime('', '永不过期')).toBe('永不过期')
    expect(keyTime('2026-06-01T16:30:00Z', '')).toContain('2026/06/02 00:30')
  })
})
