import { describe, expect, it } from 'vitest'
import { canReissue, taskBadgeVariant, tenantTaskCountsText, trailLinks, waitingBadge } from './tenantTaskRules'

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

describe('trail links of a task', () => {
  it('lead to its exchanges and its steps by task code, none without a code', () => {
    const links = (type: string, code: string) => trailLinks({ type, code }).map((l) => `${l.label} ${l.path}?taskCode=${l.query.taskCode}`)
    expect(links('下架', 'T1')).toEqual(['通信记录 /logs/platform-push?taskCode=T1', '执行步骤 /logs/task-steps?taskCode=T1'])
    expect(links('同步账号', 'S1')).toEqual(['通信记录 /logs/platform-push?taskCode=S1', '同步明细 /logs/inventory-sync?taskCode=S1'])
    expect(links('上架', '')).toEqual([])
  })
})
