import { describe, expect, it } from 'vitest'
import { canReissue, taskBadgeVariant, tenantTaskCountsText, waitingBadge } from './tenantTaskRules'

describe('tenant task rules', () => {
  it('writes the details column without zero counts', () => {
    expect(tenantTaskCountsText({ type: '下架', counts: { 排队: 0, 成功: 2, 失败: 1 }, summary: { done: 0, total: 0, failed: 0 } })).toBe(
      '成功 2 · 失败 1',
    )
    expect(tenantTaskCountsText({ type: '下架', counts: { 排队: 0 }, summary: { done: 0, total: 0, failed: 0 } })).toBe('—')
    expect(tenantTaskCountsText({ type: '同步账号', counts: {}, summary: { done: 3, total: 9, failed: 1 } })).toBe('已处理 3/9，失败 1')
  })
  it('re-issues synchronisations only when failed, item tasks with failed or manual items', () => {
    expect(canReissue({ type: '同步账号', status: '部分失败' })).toBe(false)
    expect(canReissue({ type: '同步账号', status: '失败' })).toBe(true)
    expect(canReissue({ type: '下架', status: '部分失败', counts: { 待人工: 1 } })).toBe(true)
    expect(canReissue({ type: '下架', status: '成功', counts: { 成功: 1 } })).toBe(false)
  })
  it('shows waiting for the login machine before waiting for a store', () => {
    expect(waitingBadge({ status: '排队', waitingAgent: true, waitingLoginStores: ['甲'] })).toBe('等待登录机')
    expect(waitingBadge({ status: '执行中', waitingAgent: true, waitingLoginStores: ['甲'] })).toBe('等待店铺登录')
    expect(waitingBadge({ status: '排队', waitingAgent: false, waitingLoginStores: [] })).toBe('')
    expect([taskBadgeVariant('待人工'), taskBadgeVariant('成功'), taskBadgeVariant('已取消'), taskBadgeVariant('排队')]).toEqual([
      'destructive',
      'default',
      'outline',
      'secondary',
    ])
  })
})
