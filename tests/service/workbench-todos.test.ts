// The bell's to-do counters over HTTP: each key's count, amount (only with
// account.cost) and path on a fixture tenant, and the login-machine to-do in
// both modes of platform requests.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { registerTenant, signInOperator, sqlText, startService } from './harness'
import { connectAgent, pairDevice } from './agent-client'
import { account, employee, listing, nowIso, ok, sql, startWorld, type World } from './trading-fixture'

let w: World

beforeAll(async () => {
  w = await startWorld()
})

afterAll(async () => {
  await w?.svc.cleanup()
})

const daysAgo = (d: number) => Math.floor(Date.now() / 1000) - d * 86_400

/** An account in stock since `days` ago (unless a state takes it out). */
function stocked(days: number, seed: Parameters<typeof account>[1] = {}) {
  const a = account(w, seed)
  sql(w.svc, `UPDATE game_accounts SET stocked_at = ${sqlText(nowIso())}, stock_since = ${daysAgo(days)} WHERE id = ${sqlText(a.id)}`)
  return a
}

function task(status: string, updatedHoursAgo: number, scheduledInHours?: number) {
  const id = `T${randomBytes(5).toString('hex')}`
  const updated = new Date(Date.now() - updatedHoursAgo * 3_600_000).toISOString()
  const scheduled = scheduledInHours === undefined ? 'NULL' : sqlText(new Date(Date.now() + scheduledInHours * 3_600_000).toISOString())
  sql(
    w.svc,
    `INSERT INTO platform_tasks (id, tenant_id, code, type, status, created_seq, change_seq, scheduled_at, created_at, updated_at)
     VALUES (${sqlText(id)}, ${sqlText(w.tenantId)}, ${sqlText(id)}, '上架', ${sqlText(status)}, 1, 1, ${scheduled}, ${sqlText(updated)}, ${sqlText(updated)})`,
  )
}

function sale(accountId: string, status: string, priceStatus: string) {
  sql(
    w.svc,
    `INSERT INTO account_sales (id, tenant_id, account_id, status, price_status, sold_at, created_at, updated_at)
     VALUES (${sqlText('S' + randomBytes(5).toString('hex'))}, ${sqlText(w.tenantId)}, ${sqlText(accountId)}, ${sqlText(status)},
       ${sqlText(priceStatus)}, ${sqlText(nowIso())}, ${sqlText(nowIso())}, ${sqlText(nowIso())})`,
  )
}

it('counts each to-do from the tenant’s rows, with the aged amount only for account.cost', async () => {
  // aged: two in stock since 40 and 31 days (costs 100 and unknown); not a 20-day one, a sold one or one in after-sale.
  stocked(40, { costCents: 10000 })
  stocked(31, { costCents: null })
  stocked(20, { costCents: 5000 })
  stocked(60, { status: '已售出', costCents: 7000 })
  stocked(60, { status: '售后中', costCents: 7000 })
  // problem: one problem account in stock (also aged), one void problem-free account not.
  stocked(45, { accountStatus: '问题号', costCents: 2500 })
  stocked(1, { accountStatus: '作废号' })
  // profitPending: sales whose price waits, cancelled ones left out.
  const s1 = account(w)
  sale(s1.id, '已完成', '待确认')
  sale(s1.id, '已取消', '待确认')
  sale(s1.id, '已完成', '')
  // pushFailed: a live listing with a push error, a withdrawn one not, and an open price issue.
  const l = account(w, { status: '已上架' })
  const live = listing(w, l.id, w.stores.a)
  const gone = listing(w, l.id, w.stores.b, { withdrawnAt: nowIso() })
  sql(w.svc, `UPDATE account_listings SET push_error = '标题含违禁词' WHERE id IN (${sqlText(live)}, ${sqlText(gone)})`)
  for (const status of ['open', 'resolved'])
    sql(
      w.svc,
      `INSERT INTO account_issues (id, tenant_id, type, status, account_id, dedup_key, created_at, updated_at)
       VALUES (${sqlText('I' + randomBytes(5).toString('hex'))}, ${sqlText(w.tenantId)}, '改价未同步', ${sqlText(status)}, ${sqlText(l.id)},
         ${sqlText(randomBytes(5).toString('hex'))}, ${sqlText(nowIso())}, ${sqlText(nowIso())})`,
    )
  // storeExpired: store a's login expired; store c expired but disabled.
  sql(w.svc, `UPDATE platform_logins SET state = 'expired' WHERE id IN (${sqlText(w.stores.a)}, ${sqlText(w.stores.c)})`)
  sql(w.svc, `UPDATE channel_accounts SET enabled = 0 WHERE id = ${sqlText(w.stores.c)}`)
  // stuck: queued three hours untouched; not one touched an hour ago, a scheduled one or a finished one.
  task('排队', 3)
  task('等待平台', 5)
  task('执行中', 1)
  task('排队', 3, 5)
  task('已完成', 9)

  const expected = [
    { key: 'aged', label: '库存超30天', count: 3, amount: '125.00', path: '/accounts?sortBy=acquiredAt&sortOrder=asc' },
    { key: 'agentOffline', label: '登录机', count: 1, path: '/stores' },
    { key: 'problem', label: '问题号', count: 1, path: '/accounts?accountStatus=问题号' },
    { key: 'profitPending', label: '出售价待确认', count: 1, path: '/accounts?tab=sales' },
    { key: 'pushFailed', label: '推送失败', count: 2, path: '/tasks' },
    { key: 'storeExpired', label: '店铺登录失效', count: 1, path: '/stores' },
    { key: 'stuck', label: '任务卡住', count: 2, path: '/tasks' },
  ]
  expect((await ok(w.dealer.get('/workbench/todos'))).todos).toEqual(expected)
  const viewer = await employee(w, ['dashboard.view', 'account.view'])
  const { amount, ...agedWithout } = expected[0]
  void amount
  expect((await ok(viewer.get('/workbench/todos'))).todos).toEqual([agedWithout, ...expected.slice(1)])
})

it('has no login-machine to-do once the tenant’s machine is connected', async () => {
  const t = await registerTenant(w.svc, w.operator)
  const device = await pairDevice(w.svc, t, '工作台测试机')
  const agent = await connectAgent(w.svc, device.token)
  try {
    const todos = (await ok(t.client.get('/workbench/todos'))).todos
    expect(todos.find((x: any) => x.key === 'agentOffline').count).toBe(0)
  } finally {
    agent.close()
  }
})

it('has no login-machine to-do when the service sends platform requests itself', async () => {
  const svc = await startService({ args: ['--platform-requests', 'direct'] })
  try {
    const operator = (await signInOperator(svc)).client
    const t = await registerTenant(svc, operator)
    const todos = (await ok(t.client.get('/workbench/todos'))).todos
    expect(todos.find((x: any) => x.key === 'agentOffline')).toEqual({ key: 'agentOffline', label: '登录机', count: 0, path: '/stores' })
    expect(todos.map((x: any) => x.count)).toEqual([0, 0, 0, 0, 0, 0, 0])
  } finally {
    await svc.cleanup()
  }
})
