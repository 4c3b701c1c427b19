// Report subscriptions, previews, sendings, the send log, re-sending, the scheduler and templates,
// over HTTP. The reports area's clock is set through ORV_TEST_REPORTS_CLOCK; figures come from a
// small inventory written by hand.
import { randomBytes } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { type Client, dbExec, registerTenant, type Service, signIn, signInOperator, sqlText, startService } from './harness'

// Tuesday 2026-11-24 09:30 in Beijing: the daily period is 2026-11-23.
const CLOCK = '2026-11-24T01:30:00.000Z'
const env = { ORV_TEST_REPORTS_CLOCK: CLOCK, ORV_TEST_FAST_RETRIES: '1' }

let svc: Service
let operator: Client
let boss: Client
let tenantId: string
let bossId: string
let dept: string | undefined
const staff: Record<string, { id: string; client: Client; username: string; password: string }> = {}

async function ok(p: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const res = await p
  if (res.status !== status) throw new Error(`expected ${status}, got ${res.status}: ${res.text}`)
  return res.body
}

async function role(name: string, keys: string[]): Promise<string> {
  const r = await ok(boss.post('/role-permissions/roles', { name, description: '' }))
  await ok(boss.put('/role-permissions', { policies: { [r.id]: keys } }))
  return r.id
}

async function employee(key: string, name: string, roles: string[]) {
  const username = `${key}${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  dept ??= (await ok(boss.post('/departments', { name: '运营部', parentId: '', enabled: true }))).id
  const e = await ok(boss.postEncrypted('/employees', { name, enabled: true, departmentId: dept, username, password, roles }))
  staff[key] = { id: e.id, client: await signIn(svc, username, password), username, password }
}

function account(id: string, cols: Record<string, string | number | null>) {
  const base: Record<string, string | number | null> = {
    id,
    tenant_id: tenantId,
    number: id,
    number_seq: 1,
    created_at: '2026-10-01T00:00:00.000Z',
    updated_at: '2026-10-01T00:00:00.000Z',
    game_id: 'g1',
    login_account: id,
    login_norm: id,
    ...cols,
  }
  const names = Object.keys(base)
  const values = names.map((k) => (base[k] === null ? 'NULL' : typeof base[k] === 'number' ? String(base[k]) : sqlText(String(base[k]))))
  return `INSERT INTO game_accounts (${names.join(', ')}) VALUES (${values.join(', ')})`
}

const texts = (doc: any): string => (doc?.text ?? '') + (doc?.content ?? []).map(texts).join('')

beforeAll(async () => {
  svc = await startService({ env })
  operator = (await signInOperator(svc)).client
  const t = await registerTenant(svc, operator)
  boss = t.client
  tenantId = t.tenantId
  bossId = (await boss.get('/auth/me')).body.userId
  const viewer = await role(`看板${randomBytes(2).toString('hex')}`, ['dashboard.view', 'account.view'])
  const coster = await role(`成本${randomBytes(2).toString('hex')}`, ['dashboard.view', 'account.view', 'account.cost'])
  const clerk = await role(`录入${randomBytes(2).toString('hex')}`, ['account.view'])
  await employee('viewer', '小王', [viewer])
  await employee('coster', '小李', [coster])
  await employee('clerk', '小赵', [clerk])
  // in the period (2026-11-23 Beijing): one account bought in for 100.00, one sale of 300.00 over a cost
  // of 120.00, and a refund of 50.00
  dbExec(
    svc,
    [
      account('a1', { created_at: '2026-11-23T02:00:00.000Z', cost_cents: 10000, acquired_at: '2026-11-23T02:00:00.000Z' }),
      account('a2', { status: '已售出', cost_cents: 12000, sale_price_cents: 30000, sold_at: '2026-11-23T05:00:00.000Z' }),
      account('a3', { cost_cents: null }),
      `INSERT INTO account_sales (id, tenant_id, account_id, status, sale_cents, sold_at, completed_at, created_at, updated_at) VALUES ('s1', ${sqlText(tenantId)}, 'a2', '已完成', 30000, '2026-11-23T05:00:00.000Z', '2026-11-23T05:00:00.000Z', '2026-11-23T05:00:00.000Z', '2026-11-23T05:00:00.000Z')`,
      `INSERT INTO after_sale_orders (id, tenant_id, account_id, type, status, refund_cents, created_at, handled_at, updated_at) VALUES ('r1', ${sqlText(tenantId)}, 'a2', '退款', '已处理', 5000, '2026-11-23T06:00:00.000Z', '2026-11-23T06:00:00.000Z', '2026-11-23T06:00:00.000Z')`,
    ].join('; '),
  )
}, 120_000)

afterAll(async () => {
  await svc?.cleanup()
})

const put = (c: Client, type: string, body: Record<string, unknown>, saas = false) =>
  c.put(`${saas ? '/saas' : ''}/report-subscriptions/${type}`, body)

describe('subscriptions', () => {
  it('answers six reports, switched off, with their schedules and the recipient options', async () => {
    const list = await ok(boss.get('/report-subscriptions'))
    expect(list.items.map((s: any) => [s.id, s.name, s.schedule, s.period])).toEqual([
      ['daily', '日报', '每天', '前一天'],
      ['weekly', '周报', '每周一', '上周（周一至周日）'],
      ['monthly', '月报', '每月1日', '上个月'],
      ['quarterly', '季报', '每季度首月1日', '上一季度'],
      ['half-yearly', '半年报', '每年1月1日、7月1日', '上一个半年'],
      ['yearly', '年报', '每年1月1日', '上一年'],
    ])
    for (const s of list.items) {
      expect(s).toMatchObject({ enabled: false, roleIds: [], userIds: [], sendTime: '09:00', defaultSendTime: '09:00' })
      expect(s.lastSentAt).toBeUndefined()
    }
    expect(list.roleOptions[0]).toEqual({ id: 'tenant_admin', name: '管理员' })
    expect(list.userOptions.map((u: any) => u.id)).toEqual(expect.arrayContaining([bossId, staff.viewer.id, staff.coster.id]))
    const platform = await ok(operator.get('/saas/report-subscriptions'))
    expect(platform.roleOptions[0]).toEqual({ id: 'super_admin', name: '超级管理员' })
  })

  it('refuses bad settings and changes nothing', async () => {
    const other = await registerTenant(svc, operator)
    const otherBoss = (await other.client.get('/auth/me')).body.userId
    const good = { enabled: true, sendTime: '09:00', roleIds: ['tenant_admin'], userIds: [] }
    const cases: [Record<string, unknown>, number, string][] = [
      [{ ...good, sendTime: '24:00' }, 400, '请选择发送时间'],
      [{ ...good, sendTime: '9:00' }, 400, '请选择发送时间'],
      [{ ...good, sendTime: '09:60' }, 400, '请选择发送时间'],
      [{ enabled: true, roleIds: ['tenant_admin'], userIds: [] }, 400, '请选择发送时间'],
      [{ ...good, roleIds: [], userIds: [] }, 400, '开启后至少选择一个接收角色或接收人'],
      [{ ...good, userIds: [otherBoss] }, 400, '接收人无效，请刷新后重试'],
      [{ ...good, roleIds: ['nope'] }, 400, '接收人无效，请刷新后重试'],
      [{ ...good, extra: 1 }, 400, '请求包含未知字段：extra'],
    ]
    for (const [body, status, message] of cases) {
      const res = await put(boss, 'monthly', body)
      expect([res.status, res.body?.message], JSON.stringify(body)).toEqual([status, message])
    }
    expect((await put(boss, 'biweekly', good)).status).toBe(404)
    const list = await ok(boss.get('/report-subscriptions'))
    expect(list.items[2]).toMatchObject({ id: 'monthly', enabled: false, roleIds: [] })
    // switching off without anyone is fine
    const off = await ok(put(boss, 'monthly', { enabled: false, sendTime: '10:30', roleIds: [], userIds: [] }))
    expect(off.items[2]).toMatchObject({ enabled: false, sendTime: '10:30' })
  })

  it('keeps the routes to the rights the page shows', async () => {
    expect((await staff.clerk.client.get('/report-subscriptions')).status).toBe(403)
    expect((await staff.clerk.client.post('/report-subscriptions/actions/send-all')).status).toBe(403)
    expect((await boss.get('/saas/report-templates')).status).toBe(403)
    expect((await boss.get('/saas/report-subscriptions')).status).toBe(403)
  })
})

describe('preview and sending', () => {
  it('previews the previous day with the figures, hiding cost figures from callers without the cost right', async () => {
    const full = await ok(boss.get('/report-subscriptions/daily/preview'))
    expect(full.title).toMatch(/日报（2026年11月23日）$/)
    expect(full.body).toContain('收号 1 个，回收价 100.00 元')
    expect(full.body).toContain('成交 1 单，确认售出 1 单')
    expect(full.body).toContain('销售额 300.00 元，毛利 180.00 元（1 单可算毛利）')
    expect(full.body).toContain('退款 1 笔，共 50.00 元')
    expect(full.body).toContain('在库 2 个，回收价 100.00 元')
    expect(full.body).toContain('回收价未知 1 个，完整率 50.0%')
    expect(full.content.type).toBe('doc')
    const plain = await ok(staff.viewer.client.get('/report-subscriptions/daily/preview'))
    expect(plain.body).toContain('收号 1 个，回收价 — 元')
    expect(plain.body).toContain('销售额 300.00 元，毛利 — 元')
    // a preview stores nothing
    expect((await ok(boss.get('/report-subscriptions/logs'))).total).toBe(0)
    expect((await ok(boss.get('/notifications'))).total).toBe(0)
  })

  it('sends now to the members of the chosen roles and the chosen people, each once, per cost visibility', async () => {
    expect((await boss.post('/report-subscriptions/daily/actions/send')).body.message).toBe('该报表未设置接收人')
    await ok(
      put(boss, 'daily', {
        enabled: false,
        sendTime: '09:00',
        roleIds: ['tenant_admin'],
        userIds: [bossId, staff.viewer.id, staff.coster.id],
      }),
    )
    expect(await ok(boss.post('/report-subscriptions/daily/actions/send'))).toEqual({ sent: 3 })
    const mine = await ok(boss.get('/notifications'))
    expect(mine.items).toHaveLength(1)
    expect(mine.items[0]).toMatchObject({ kind: 'report', reportType: 'daily', reportName: '日报', periodLabel: '2026年11月23日' })
    expect(texts(mine.items[0].content)).toContain('回收价 100.00 元')
    const viewer = await ok(staff.viewer.client.get('/notifications'))
    expect(texts(viewer.items[0].content)).toContain('回收价 — 元')
    expect(texts((await ok(staff.coster.client.get('/notifications'))).items[0].content)).toContain('毛利 180.00 元')
    const log = await ok(boss.get('/report-subscriptions/logs'))
    expect(log.items[0]).toMatchObject({
      trigger: 'manual',
      status: 'success',
      reportName: '日报',
      periodLabel: '2026年11月23日',
      recipientCount: 3,
      attempts: 1,
    })
    expect(log.items[0].recipientNames).toEqual(expect.arrayContaining(['小王', '小李']))
    expect(log.items[0].operatorName).not.toBe('')
  })

  it('logs a sending whose people are all disabled as failed, and re-sends it once after one is back', async () => {
    await ok(put(boss, 'weekly', { enabled: false, sendTime: '09:00', roleIds: [], userIds: [staff.viewer.id] }))
    await ok(boss.patchEncrypted(`/employees/${staff.viewer.id}`, { enabled: false }))
    const refused = await boss.post('/report-subscriptions/weekly/actions/send')
    expect([refused.status, refused.body.message]).toEqual([409, '没有可接收的用户，请检查接收角色与接收人'])
    const failed = (await ok(boss.get('/report-subscriptions/logs?status=failed'))).items[0]
    expect(failed).toMatchObject({ reportName: '周报', status: 'failed', error: '没有可接收的用户，请检查接收角色与接收人', attempts: 1 })
    expect(failed.periodLabel).toBe('2026年11月16日至11月22日')

    await ok(boss.patchEncrypted(`/employees/${staff.viewer.id}`, { enabled: true }))
    const [a, b] = await Promise.all([
      boss.post(`/report-subscriptions/logs/${failed.id}/actions/resend`),
      boss.post(`/report-subscriptions/logs/${failed.id}/actions/resend`),
    ])
    expect([a.status, b.status].sort()).toEqual([200, 409])
    const resent = (await ok(boss.get('/report-subscriptions/logs?trigger=resend'))).items
    expect(resent).toHaveLength(1)
    expect(resent[0]).toMatchObject({ periodLabel: '2026年11月16日至11月22日', recipientCount: 1, status: 'success' })
    const original = (await ok(boss.get('/report-subscriptions/logs?status=failed'))).items[0]
    expect(original.resolvedAt).toBeTruthy()
    const again = await boss.post(`/report-subscriptions/logs/${failed.id}/actions/resend`)
    expect([again.status, again.body.message]).toEqual([409, '该发送记录无需重发'])
    const success = (await ok(boss.get('/report-subscriptions/logs?status=success'))).items[0]
    expect((await boss.post(`/report-subscriptions/logs/${success.id}/actions/resend`)).status).toBe(409)
    const other = await registerTenant(svc, operator)
    expect((await other.client.post(`/report-subscriptions/logs/${failed.id}/actions/resend`)).status).toBe(404)
  })

  it('sends all enabled reports for their periods, naming those without anyone to receive them', async () => {
    await ok(put(boss, 'daily', { enabled: true, sendTime: '09:00', roleIds: ['tenant_admin'], userIds: [staff.viewer.id] }))
    await ok(put(boss, 'monthly', { enabled: true, sendTime: '09:00', roleIds: [], userIds: [staff.clerk.id] }))
    await ok(put(boss, 'yearly', { enabled: true, sendTime: '09:00', roleIds: ['tenant_admin'], userIds: [] }))
    await ok(boss.patchEncrypted(`/employees/${staff.clerk.id}`, { enabled: false }))
    const res = await ok(boss.post('/report-subscriptions/actions/send-all'))
    expect(res).toEqual({ reports: 2, sent: 3, skipped: ['月报'] })
    const all = (await ok(boss.get('/report-subscriptions/logs?trigger=manual-all'))).items
    expect(all.map((l: any) => l.periodLabel).sort()).toEqual(['2025年', '2026年11月23日'])
    const list = await ok(boss.get('/report-subscriptions'))
    expect(list.items.every((s: any) => s.lastSentAt === undefined)).toBe(true)
  })
})

describe('templates', () => {
  const para = (...content: any[]) => ({ type: 'paragraph', content })
  const text = (t: string, marks?: any[]) => (marks ? { type: 'text', text: t, marks } : { type: 'text', text: t })
  const doc = (...content: any[]) => ({ type: 'doc', content })
  const subject = doc(para({ type: 'reportName' }, text('（'), { type: 'reportingPeriod' }, text('）')))
  const body = doc(para(text('销售额 '), { type: 'salesAmount', marks: [{ type: 'bold' }] }))

  it('lists twelve templates with the variables of each scope, all built-in defaults valid', async () => {
    const list = await ok(operator.get('/saas/report-templates'))
    expect(list.items).toHaveLength(12)
    expect(list.items.every((t: any) => t.custom === false)).toBe(true)
    expect(list.variables.tenant.map((v: any) => v.key)).toContain('tenantName')
    expect(list.variables.tenant.map((v: any) => v.key)).not.toContain('tenantCount')
    expect(list.variables.platform.map((v: any) => v.key)).toContain('tenantCount')
    for (const t of list.items.filter((x: any) => x.reportType === 'daily'))
      await ok(operator.put(`/saas/report-templates/${t.scope}/daily`, { subject: t.subject, body: t.body }))
    await ok(operator.delete('/saas/report-templates/tenant/daily'))
    await ok(operator.delete('/saas/report-templates/platform/daily'))
  })

  it('refuses documents outside the rules', async () => {
    const long = (n: number) => doc(para(text('字'.repeat(n))))
    const cases: [any, any, string][] = [
      [doc(para(text('a')), para(text('b'))), body, '模板内容格式无效'],
      [doc(para(text('a', [{ type: 'bold' }]))), body, '模板内容格式无效'],
      [doc(para(text('a'), { type: 'hardBreak' })), body, '模板内容格式无效'],
      [subject, doc({ type: 'image', attrs: { src: 'x' } }), '模板内容格式无效'],
      [subject, doc({ type: 'codeBlock' }), '模板内容格式无效'],
      [subject, doc(para(text('a', [{ type: 'italic' }]))), '模板内容格式无效'],
      [subject, doc({ type: 'heading', attrs: { level: 4 }, content: [text('h')] }), '模板内容格式无效'],
      [subject, doc({ type: 'orderedList', attrs: { start: 0 }, content: [] }), '模板内容格式无效'],
      [subject, doc(para({ type: 'tenantCount' })), '未定义的变量：租户总数'],
      [doc(para(text('  '))), body, '请填写标题'],
      [subject, doc(para(text(' '))), '请填写正文'],
      [long(101), body, '标题最多100字'],
      [doc(para(text('字'.repeat(89)), { type: 'reportName' })), body, '标题最多100字'],
      [doc(para(text('😀'.repeat(50)), text('a'))), body, '标题最多100字'],
      [subject, long(5001), '正文最多5000字'],
    ]
    for (const [s, b, message] of cases) {
      const res = await operator.put('/saas/report-templates/tenant/daily', { subject: s, body: b })
      expect([res.status, res.body?.message], message).toEqual([400, message])
    }
    // 100 units exactly: a variable counts as its key plus two
    await ok(
      operator.put('/saas/report-templates/tenant/daily', { subject: doc(para(text('字'.repeat(88)), { type: 'reportName' })), body }),
    )
    await ok(operator.put('/saas/report-templates/tenant/daily', { subject: long(100), body: long(5000) }))
    expect((await operator.put('/saas/report-templates/tenant/fortnightly', { subject, body })).status).toBe(404)
    expect((await operator.put('/saas/report-templates/team/daily', { subject, body })).status).toBe(404)
    await ok(operator.delete('/saas/report-templates/tenant/daily'))
  })

  it('stores the rebuilt tree, which previews then use, and goes back to the default', async () => {
    const withExtras = doc({
      ...para(text('销售额 '), { type: 'salesAmount', attrs: { x: 1 }, marks: [{ type: 'bold' }] }),
      attrs: { textAlign: 'left' },
    })
    const saved = await ok(operator.put('/saas/report-templates/tenant/weekly', { subject, body: withExtras }))
    const t = saved.items.find((x: any) => x.scope === 'tenant' && x.reportType === 'weekly')
    expect(t.custom).toBe(true)
    expect(t.body).toEqual(body)
    const preview = await ok(boss.get('/report-subscriptions/weekly/preview'))
    expect(preview.title).toBe('周报（2026年11月16日至11月22日）')
    expect(preview.body).toBe('销售额 0.00')
    expect(preview.content.content[0].content[1]).toEqual({ type: 'text', text: '0.00', marks: [{ type: 'bold' }] })
    const reset = await operator.delete('/saas/report-templates/tenant/weekly')
    expect(reset.status).toBe(200)
    expect(reset.body.items.find((x: any) => x.scope === 'tenant' && x.reportType === 'weekly').custom).toBe(false)
  })
})

describe('scheduler', () => {
  it('sends a due report once, never one switched on after its send time, and retries a failing one three times', async () => {
    // switched on at 09:30 with a send time of 09:00: today's occurrence came before the switch
    await svc.runJobs()
    expect((await ok(boss.get('/report-subscriptions/logs?trigger=schedule'))).total).toBe(0)
    // the service is stopped over the next send time and comes back at 09:05 the next day
    await svc.stop()
    const next = await startService({
      dataDir: svc.dataDir,
      database: svc.database,
      adminUsername: svc.adminUsername,
      adminPassword: svc.adminPassword,
      env: { ...env, ORV_TEST_REPORTS_CLOCK: '2026-11-25T01:05:00.000Z' },
    })
    try {
      const c = next.client()
      c.cookies = new Map(boss.cookies)
      await next.runJobs()
      await next.runJobs()
      const logs = (await ok(c.get('/report-subscriptions/logs?trigger=schedule'))).items
      expect(logs).toHaveLength(1)
      expect(logs[0]).toMatchObject({
        reportName: '日报',
        periodLabel: '2026年11月24日',
        status: 'success',
        operatorName: '',
        recipientCount: 2,
      })
      expect((await ok(c.get('/report-subscriptions'))).items[0].lastSentAt).toBeTruthy()
      expect(Number(dbExec(next, `SELECT COUNT(*) FROM notices WHERE sending_id = ${sqlText(logs[0].id)}`, { settle: false }).trim())).toBe(
        2,
      )

      // the monthly report (switched on long ago) has only a disabled recipient: three attempts, then failed
      dbExec(next, `UPDATE report_subscriptions SET schedule_from = '' WHERE tenant_id = ${sqlText(tenantId)} AND type = 'monthly'`, {
        settle: false,
      })
      await next.runJobs()
      let failed: any
      for (let i = 0; i < 100 && !failed; i++) {
        failed = (await ok(c.get('/report-subscriptions/logs?trigger=schedule&status=failed'))).items[0]
        if (!failed) await new Promise((r) => setTimeout(r, 100))
      }
      expect(failed).toMatchObject({
        reportName: '月报',
        periodLabel: '2026年10月',
        attempts: 3,
        error: '没有可接收的用户，请检查接收角色与接收人',
      })
      // a sending another instance leased and left (its lease ran out) is completed here, once
      dbExec(
        next,
        `INSERT INTO report_sendings (id, scope, tenant_id, type, report_name, period_key, period_from, period_to, period_label, trigger, status, attempts, next_attempt_at, lease_owner, lease_until, created_at) VALUES ('left1', 'tenant', ${sqlText(tenantId)}, 'daily', '日报', 'daily:2026-11-20', '2026-11-19T16:00:00.000Z', '2026-11-20T16:00:00.000Z', '2026年11月20日', 'schedule', 'running', 0, '2026-11-20T01:00:00.000Z', 'gone/0', '2026-11-20T01:01:00.000Z', '2026-11-20T01:00:00.000Z')`,
        { settle: false },
      )
      await next.runJobs()
      const left = (await ok(c.get('/report-subscriptions/logs?trigger=schedule'))).items.find((l: any) => l.id === 'left1')
      expect(left).toMatchObject({ status: 'success', recipientCount: 2, periodLabel: '2026年11月20日' })
      expect(dbExec(next, `SELECT COUNT(*) FROM notices WHERE sending_id = 'left1'`, { settle: false }).trim()).toBe('2')
      // a disabled tenant's subscriptions are never due
      dbExec(next, `UPDATE report_subscriptions SET schedule_from = '' WHERE tenant_id = ${sqlText(tenantId)} AND type = 'yearly'`, {
        settle: false,
      })
      dbExec(next, `UPDATE tenants SET enabled = 0 WHERE id = ${sqlText(tenantId)}`, { settle: false })
      await next.runJobs()
      const count = dbExec(next, `SELECT COUNT(*) FROM report_sendings WHERE tenant_id = ${sqlText(tenantId)} AND trigger = 'schedule'`, {
        settle: false,
      })
      expect(Number(count.trim())).toBe(3)
    } finally {
      await next.cleanup()
    }
  })
})
