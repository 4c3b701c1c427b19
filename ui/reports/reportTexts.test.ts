import { describe, expect, it } from 'vitest'
import { recipientChips, recipientsText, resultCell, sampleValue, sendAllMessage } from './reportTexts'

describe('report texts', () => {
  it.each([
    [{ reports: 2, sent: 5, skipped: ['月报'] }, 'success', '已发送 2 份报表，共 5 条通知，月报未设置接收人已跳过'],
    [{ reports: 1, sent: 3, skipped: [] }, 'success', '已发送 1 份报表，共 3 条通知'],
    [{ reports: 0, sent: 0, skipped: ['日报', '周报'] }, 'warning', '已开启的报表都未设置接收人，未发送'],
    [{ reports: 0, sent: 0, skipped: [] }, 'warning', '没有已开启的报表，未发送'],
  ])('send-all answer %o', (answer, tone, text) => expect(sendAllMessage(answer)).toEqual({ tone, text }))

  it('lists roles, then users, an unknown id as itself', () => {
    const roles = [{ id: 'tenant_admin', name: '管理员' }]
    const users = [{ id: 'u1', name: '小王' }]
    expect(recipientChips({ roleIds: ['tenant_admin'], userIds: ['u1', 'gone'] }, roles, users)).toEqual(['角色：管理员', '小王', 'gone'])
    expect(recipientChips({ roleIds: [], userIds: [] }, roles, users)).toEqual(['未设置'])
    expect(recipientsText({ recipientCount: 2, recipientNames: ['甲', '乙'] })).toBe('2 人：甲、乙')
    expect(recipientsText({ recipientCount: 0, recipientNames: [] })).toBe('—')
  })

  it.each([
    [{ status: 'success', error: '', attempts: 1 }, ['成功'], '', false],
    [
      { status: 'failed', error: '没有可接收的用户，请检查接收角色与接收人', attempts: 1 },
      ['失败'],
      '没有可接收的用户，请检查接收角色与接收人',
      true,
    ],
    [{ status: 'failed', error: '生成报表失败，请稍后重试', attempts: 3 }, ['失败'], '生成报表失败，请稍后重试，已重试 3 次', true],
    [{ status: 'failed', resolvedAt: 'x', error: 'e', attempts: 1 }, ['失败', '已补发'], 'e', false],
  ] as const)('result cell of %o', (log, badges, note, resend) => {
    expect(resultCell(log as any)).toEqual({ badges, note, resend })
  })

  it.each([
    ['salesAmount', '1280.00'],
    ['grossProfit', '1280.00'],
    ['newAccountAcquisitionCost', '1280.00'],
    ['grossProfitCoverage', '12'],
    ['inStockCostCompleteness', '12'],
  ])('sample value of %s', (key, value) => expect(sampleValue(key)).toBe(value))
})
