// The task center over HTTP: list filters and views, the change feed, the task
// actions with their conditions and permissions, the operator's tenant tasks
// with re-issue, and the account-issue counts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'
import { createStore, nowIso, ok, seed, seedAccount, seedProducts, sql, until } from './tasks-fixture'

let svc: Service
let market: Market
let operator: Client
let dealer: Client
let tenantId: string
let tenantName: string
let other: Awaited<ReturnType<typeof registerTenant>>
let gameId: string

// Stores: `live` signed in on the stand-in (its items run), `idle` never signed in (its items wait).
let live: string
let idle: string
let accounts: Array<{ id: string; number: string }>
let listings: string[]
const tasks: Record<string, { id: string; code: string }> = {}

beforeAll(async () => {
  market = await startMarket({
    seed: {
      sellers: [{ platform: 'pangxie', account: 'px_a', password: 'px-pass-1', nickname: '螃蟹一号', identity: 'merchant' }],
      games: { pangxie: [{ id: '101', name: '星海远征' }] },
    },
  })
  svc = await startService({
    args: [
      '--platform-requests',
      'direct',
      '--platform-url',
      `pangxie=${market.urls.pangxie}`,
      '--platform-url',
      `panzhi=${market.urls.panzhi}`,
    ],
    env: { ORV_TASK_DELAY_SCALE: '0.05' },
  })
  operator = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, operator)
  dealer = boss.client
  tenantId = boss.tenantId
  tenantName = sql(svc, `SELECT name FROM tenants WHERE id = ${sqlText(tenantId)}`)
  other = await registerTenant(svc, operator)
  gameId = (
    await ok(
      operator.post('/games', {
        name: '任务中心游戏',
        code: 'RWZXY',
        vendor: '',
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      }),
    )
  ).id
  live = await createStore(svc, dealer, { name: '在线店', market, seller: 'px_a' })
  idle = await createStore(svc, dealer, { name: '待登录店', platform: 'panzhi' })
  const otherStore = await createStore(svc, other.client, { name: '别家店' })
  const [product] = await seedProducts(market, 'pangxie', 'px_a', '101', 1)
  accounts = [0, 1, 2, 3, 4].map(() => seedAccount(svc, tenantId, gameId))
  const otherAccount = seedAccount(svc, other.tenantId, gameId)
  listings = seed(svc, {
    listings: [
      { tenantId, accountId: accounts[0].id, storeId: idle, externalId: 'X1', externalCode: 'SN-X1' },
      { tenantId, accountId: accounts[1].id, storeId: idle },
      { tenantId, accountId: accounts[2].id, storeId: live, externalId: product.id, externalCode: product.code },
      { tenantId, accountId: accounts[3].id, storeId: live, listingPrice: '88.00' },
      { tenantId, accountId: accounts[4].id, storeId: idle },
    ],
  }).listings
  const later = new Date(Date.now() + 3600_000).toISOString()
  const created = seed(svc, {
    tasks: [
      { tenantId, type: '下架', stores: [{ storeId: idle, items: [{ accountId: accounts[0].id, listingId: listings[0] }] }] },
      {
        tenantId,
        type: '同步',
        scheduledAt: later,
        stores: [{ storeId: idle, items: [{ accountId: accounts[1].id, listingId: listings[1] }] }],
      },
      { tenantId, type: '下架', stores: [{ storeId: live, items: [{ accountId: accounts[2].id, listingId: listings[2] }] }] },
      // a price update of a listing without a product fails at once
      { tenantId, type: '更新商品', stores: [{ storeId: live, items: [{ accountId: accounts[3].id, listingId: listings[3] }] }] },
      { tenantId: other.tenantId, type: '下架', stores: [{ storeId: otherStore, items: [{ accountId: otherAccount.id }] }] },
    ],
  }).tasks
  ;[tasks.queued, tasks.scheduled, tasks.done, tasks.failed, tasks.foreign] = created
  await until(
    () => ok(dealer.get(`/platform-tasks/${tasks.done.id}`)),
    (d) => d.status === '成功',
  )
})

afterAll(async () => {
  await svc?.cleanup()
  await market?.stop()
})

const ids = (body: any) => body.items.map((t: any) => t.id)
const withQuery = (path: string, params: Record<string, string>) => {
  const q = new URLSearchParams(params).toString()
  return q ? `${path}?${q}` : path
}

describe('task list', () => {
  it('filters by type, status, platform, keyword and view, newest first', async () => {
    const all = [tasks.failed, tasks.done, tasks.scheduled, tasks.queued].map((t) => t.id)
    const cases: Array<[Record<string, string>, string[]]> = [
      [{}, all],
      [{ type: '下架' }, [tasks.done.id, tasks.queued.id]],
      [{ status: '失败' }, [tasks.failed.id]],
      [{ channelId: 'panzhi' }, [tasks.scheduled.id, tasks.queued.id]],
      [{ channelId: 'pangxie' }, [tasks.failed.id, tasks.done.id]],
      [{ keyword: ` ${tasks.queued.code.toLowerCase()} ` }, [tasks.queued.id]],
      [{ keyword: tasks.queued.id }, [tasks.queued.id]],
      [{ keyword: accounts[0].number.toLowerCase() }, [tasks.queued.id]],
      [{ keyword: 'X1' }, [tasks.queued.id]],
      [{ keyword: 'sn-x1' }, [tasks.queued.id]],
      [{ keyword: 'SN-X' }, []],
      [{ keyword: tasks.foreign.id }, []],
      [{ pending: '1' }, [tasks.scheduled.id, tasks.queued.id]],
      [{ scheduled: '1' }, [tasks.scheduled.id]],
      [{ active: '1' }, [tasks.queued.id]],
      [{ active: '1', type: '同步' }, []],
    ]
    for (const [params, want] of cases) {
      const body = await ok(dealer.get(withQuery('/platform-tasks', params)))
      expect(ids(body), JSON.stringify(params)).toEqual(want)
      expect(body.total, JSON.stringify(params)).toBe(want.length)
    }
    const env = await ok(dealer.get(withQuery('/platform-tasks', { active: '1' })))
    expect(env).toMatchObject({ waitingAgent: false, scheduled: 1 })
    expect(env.cursor).toMatch(/^\d+$/)
    expect((await ok(dealer.get(withQuery('/platform-tasks', { type: '下架' })))).scheduled).toBe(0)
  })

  it('sends the rows the task center shows', async () => {
    const body = await ok(dealer.get(withQuery('/platform-tasks', { keyword: tasks.queued.code })))
    const row = body.items[0]
    expect(row).toMatchObject({
      code: tasks.queued.code,
      type: '下架',
      status: '排队',
      version: 1,
      createdBy: 'system',
      accountTotal: 1,
      channelName: '盼之·待登录店',
      waitingLoginStores: ['待登录店'],
      counts: { 排队: 1, 执行中: 0, 等待平台: 0, 成功: 0, 失败: 0, 待人工: 0, 已取消: 0 },
    })
    expect(row.code).toMatch(/^T\d{8}-\d{4}$/)
    expect(row.channels).toEqual([
      expect.objectContaining({ channelId: 'panzhi', channelName: '盼之·待登录店', status: '排队', waitingLogin: true }),
    ])
    expect(row.items[0]).toMatchObject({
      accountId: accounts[0].id,
      number: accounts[0].number,
      gameName: '任务中心游戏',
      externalId: 'X1',
      status: '排队',
    })
    expect(row.items[0].listing).toMatchObject({ id: listings[0], externalCode: 'SN-X1' })
  })

  it('refuses bad paging and views', async () => {
    for (const params of [{ pageSize: '0' }, { pageSize: '101' }, { page: 'x' }, { page: '0' }] as Record<string, string>[]) {
      const r = await dealer.get(withQuery('/platform-tasks', params))
      expect(r.status, JSON.stringify(params)).toBe(400)
      expect(r.body.code).toBe('INVALID_QUERY')
    }
    expect((await dealer.get(withQuery('/platform-tasks', { active: '1', pending: '1' }))).status).toBe(400)
  })
})

describe('change feed', () => {
  const changes = (params: Record<string, string>) => ok(dealer.get(withQuery('/platform-tasks/changes', params)))

  it('reports a new task once, and updates, removals and unchanged rows by version', async () => {
    const before = await changes({})
    const cursor = before.cursor
    const [fresh] = seed(svc, {
      tasks: [{ tenantId, type: '同步', stores: [{ storeId: idle, items: [{ accountId: accounts[4].id, listingId: listings[4] }] }] }],
    }).tasks
    const first = await changes({ since: cursor })
    expect(first.items).toEqual([
      expect.objectContaining({ key: fresh.id, type: 'new', data: expect.objectContaining({ code: fresh.code }) }),
    ])
    expect(Number(first.cursor)).toBeGreaterThan(Number(cursor))
    // followed with the new cursor, nothing is new again; a known task is not new
    expect((await changes({ since: first.cursor })).items).toEqual([])
    expect((await changes({ since: cursor, known: `${fresh.id}:1` })).items).toEqual([])
    // no readable since: no "new"
    expect((await changes({})).items).toEqual([])
    expect((await changes({ since: 'abc' })).items).toEqual([])

    const q = await ok(dealer.get(`/platform-tasks/${tasks.queued.id}`))
    const known = (pairs: string[]) => changes({ known: pairs.join(',') })
    expect((await known([`${tasks.queued.id}:${q.version}`])).items).toEqual([])
    expect((await known([`${tasks.queued.id}:${q.version + 5}`])).items).toEqual([
      expect.objectContaining({ key: tasks.queued.id, type: 'update', data: expect.objectContaining({ version: q.version }) }),
    ])
    expect((await known([`${tasks.queued.id}:`])).items.map((c: any) => c.type)).toEqual(['update'])
    // another tenant's task, an unknown id and a task that left the view are removed
    const removed = await changes({ active: '1', known: [`${tasks.foreign.id}:1`, 'nosuchtask:1', `${tasks.done.id}:1`].join(',') })
    expect(removed.items).toEqual([
      { key: tasks.foreign.id, type: 'remove' },
      { key: 'nosuchtask', type: 'remove' },
      { key: tasks.done.id, type: 'remove' },
    ])
  })

  it('refuses more than 200 known pairs or a malformed one', async () => {
    const many = Array.from({ length: 201 }, (_, i) => `t${i}:1`).join(',')
    for (const known of [many, 'abc', 'a b:1', 'a:x']) {
      const r = await dealer.get(withQuery('/platform-tasks/changes', { known }))
      expect(r.status).toBe(400)
      expect(r.body.message).toBe('参数 known 格式不正确')
    }
    expect(
      (await dealer.get(withQuery('/platform-tasks/changes', { known: Array.from({ length: 200 }, (_, i) => `t${i}:1`).join(',') })))
        .status,
    ).toBe(200)
  })
})

describe('task actions', () => {
  const act = (c: Client, id: string, action: string, body: unknown = {}) => c.post(`/platform-tasks/${id}/actions/${action}`, body)
  const oplog = (action: string) =>
    Number(sql(svc, `SELECT COUNT(*) FROM operation_logs WHERE tenant_id = ${sqlText(tenantId)} AND action = ${sqlText(action)}`))

  it('retries failed items, keeping the failure history, and refuses tasks without them', async () => {
    const before = await ok(dealer.get(`/platform-tasks/${tasks.failed.id}`))
    expect(before.items[0]).toMatchObject({ status: '失败', message: '未关联平台商品编号' })
    const after = await ok(act(dealer, tasks.failed.id, 'retry'))
    expect(after.version).toBeGreaterThan(before.version)
    expect(oplog(`重试任务 ${tasks.failed.code}`)).toBe(1)
    // it fails again for the same reason
    expect(after.items[0].status).toBe('失败')
    const r = await act(dealer, tasks.done.id, 'retry')
    expect(r.status).toBe(409)
    expect(r.body.message).toBe('没有可重试的明细')
    const item = await act(dealer, tasks.done.id, 'retry', {
      taskId: (await ok(dealer.get(`/platform-tasks/${tasks.done.id}`))).channels[0].taskId,
      accountIds: [accounts[2].id],
    })
    expect(item.status).toBe(409)
    expect(item.body.message).toBe('该明细不能重试')
  })

  it('checks the sub-task and the accounts named, and the task’s tenant', async () => {
    const d = await ok(dealer.get(`/platform-tasks/${tasks.queued.id}`))
    const sub = d.channels[0].taskId
    const cases: Array<[string, unknown, number, string]> = [
      [tasks.queued.id, { taskId: 'nosuchsub', accountIds: [accounts[0].id] }, 404, '任务明细不存在'],
      [tasks.queued.id, { taskId: sub, accountIds: [accounts[1].id] }, 404, '任务明细不存在'],
      [tasks.foreign.id, {}, 404, '任务不存在'],
    ]
    for (const [id, body, status, message] of cases) {
      const r = await act(dealer, id, 'cancel', body)
      expect(r.status).toBe(status)
      expect(r.body.message).toBe(message)
    }
    expect((await act(dealer, tasks.queued.id, 'explode')).status).toBe(404)
  })

  it('cancels open items and then has nothing left to cancel', async () => {
    const [t] = seed(svc, {
      tasks: [{ tenantId, type: '下架', stores: [{ storeId: idle, items: [{ accountId: accounts[0].id, listingId: listings[0] }] }] }],
    }).tasks
    const d = await ok(act(dealer, t.id, 'cancel'))
    expect(d).toMatchObject({ status: '已取消' })
    expect(d.items[0]).toMatchObject({ status: '已取消' })
    expect(d.finishedAt).toBeTruthy()
    expect(oplog(`取消任务 ${t.code}`)).toBe(1)
    const again = await act(dealer, t.id, 'cancel')
    expect(again.status).toBe(409)
    expect(again.body.message).toBe('没有可取消的明细')
  })

  it('cancels a scheduled task and withdraws its store records', async () => {
    const later = new Date(Date.now() + 3600_000).toISOString()
    const [t] = seed(svc, {
      tasks: [
        {
          tenantId,
          type: '上架',
          scheduledAt: later,
          stores: [{ storeId: idle, items: [{ accountId: accounts[1].id, listingId: listings[1] }] }],
        },
      ],
    }).tasks
    const d = await ok(act(dealer, t.id, 'cancel'))
    expect(d.status).toBe('已取消')
    expect(d.items[0].message).toBe('已取消预约')
    expect(sql(svc, `SELECT reason FROM account_listings WHERE id = ${sqlText(listings[1])}`)).toBe('取消预约')
  })

  it('completes a publication by hand on a store waiting for its login', async () => {
    const [t] = seed(svc, {
      tasks: [{ tenantId, type: '上架', stores: [{ storeId: idle, items: [{ accountId: accounts[4].id, listingId: listings[4] }] }] }],
    }).tasks
    const sub = (await ok(dealer.get(`/platform-tasks/${t.id}`))).channels[0].taskId
    const body = (externalId: string) => ({ taskId: sub, accountIds: [accounts[4].id], externalId, externalCode: 'C-9' })
    const bad: Array<[string, string]> = [
      ['  ', '请填写平台商品编号'],
      ['9'.repeat(101), '最多 100 个字符'],
    ]
    for (const [externalId, message] of bad) {
      const r = await act(dealer, t.id, 'complete', body(externalId))
      expect(r.status).toBe(400)
      expect(r.body.message).toBe(message)
    }
    const d = await ok(act(dealer, t.id, 'complete', body(' 880001 ')))
    expect(d.items[0]).toMatchObject({ status: '成功', message: '手动完成', externalId: '880001' })
    expect(d.status).toBe('成功')
    expect(sql(svc, `SELECT external_id, external_code, state FROM account_listings WHERE id = ${sqlText(listings[4])}`)).toBe(
      '880001|C-9|上架中',
    )
    expect(sql(svc, `SELECT status FROM game_accounts WHERE id = ${sqlText(accounts[4].id)}`)).toBe('已上架')
    expect(oplog(`手动完成 ${t.code} 账号 ${accounts[4].number}`)).toBe(1)
    // a state read of the entered product is queued to confirm it
    const checks = await ok(dealer.get(withQuery('/platform-tasks', { type: '同步', keyword: '880001' })))
    expect(checks.total).toBe(1)
    const again = await act(dealer, t.id, 'complete', body('880002'))
    expect(again.status).toBe(409)
    expect(again.body.message).toBe('该明细不能手动完成')
    const notPublish = await act(dealer, tasks.queued.id, 'complete', {
      ...body('1'),
      taskId: (await ok(dealer.get(`/platform-tasks/${tasks.queued.id}`))).channels[0].taskId,
      accountIds: [accounts[0].id],
    })
    expect(notPublish.status).toBe(409)
  })

  it('asks the permission of the task’s type', async () => {
    const dep = await ok(dealer.post('/departments', { name: '运营部' }))
    const emp = await ok(
      dealer.postEncrypted('/employees', {
        name: '查看员',
        departmentId: dep.id,
        username: `viewer${Date.now() % 100000}`,
        password: 'Password-1',
      }),
    )
    const roleId = `role-${emp.id}`
    dbExec(
      svc,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at)
       VALUES (${sqlText(roleId)}, ${sqlText(tenantId)}, ${sqlText('viewer-' + emp.id)}, '查看', 1, '["account.view","account.listing-create"]', ${sqlText(nowIso())}, ${sqlText(nowIso())});
       INSERT INTO member_roles (tenant_id, user_id, role_id) VALUES (${sqlText(tenantId)}, ${sqlText(emp.id)}, ${sqlText(roleId)})`,
    )
    const viewer = svc.client()
    expect((await viewer.login(emp.username, 'Password-1')).status).toBe(204)
    await viewer.post('/auth/tenant', { tenantId })
    expect((await viewer.get('/platform-tasks')).status).toBe(200)
    // "下架" needs account.listing-withdraw; "更新商品" account.listing-create
    const refused = await act(viewer, tasks.queued.id, 'cancel')
    expect(refused.status).toBe(403)
    expect(refused.body.message).toBe('没有权限执行此操作')
    expect((await act(viewer, tasks.failed.id, 'retry')).status).toBe(200)
  })
})

describe('operator’s tenant tasks', () => {
  it('lists every tenant’s tasks with tenant and store options, and filters them', async () => {
    const all = await ok(operator.get(withQuery('/saas/tenant-tasks', { tenantId })))
    expect(all.items.every((t: any) => t.tenantId === tenantId && t.tenantName === tenantName)).toBe(true)
    expect(all.tenants).toEqual(expect.arrayContaining([{ id: tenantId, name: tenantName }]))
    expect(all.stores).toEqual(expect.arrayContaining([{ id: live, name: '在线店', tenantId }]))
    const byStore = await ok(operator.get(withQuery('/saas/tenant-tasks', { storeId: live, type: '下架' })))
    expect(ids(byStore)).toEqual([tasks.done.id])
    expect(byStore.items[0]).toMatchObject({
      code: tasks.done.code,
      status: '成功',
      summary: { done: 1, total: 1, failed: 0 },
      waitingAgent: false,
    })
    expect((await ok(operator.get(withQuery('/saas/tenant-tasks', { keyword: tasks.foreign.code })))).items[0].tenantId).toBe(
      other.tenantId,
    )
    expect((await dealer.get('/saas/tenant-tasks')).status).toBe(403)
  })

  it('re-issues failed items, records who did it and reaches the tenant’s feed', async () => {
    const before = await ok(dealer.get(`/platform-tasks/${tasks.failed.id}`))
    const cursor = (await ok(dealer.get('/platform-tasks/changes', {}))).cursor
    expect((await operator.post(`/saas/tenant-tasks/${other.tenantId}/${tasks.failed.id}/reissue`, {})).status).toBe(404)
    const r = await ok(operator.post(`/saas/tenant-tasks/${tenantId}/${tasks.failed.id}/reissue`, {}))
    expect(r).toEqual({ count: 1 })
    const d = await ok(operator.get(`/saas/tenant-tasks/${tenantId}/${tasks.failed.id}`))
    expect(d).toMatchObject({ tenantName, code: tasks.failed.code, type: '更新商品' })
    expect(d.reissuedBy).not.toBe('')
    expect(d.reissuedAt).toBeTruthy()
    expect(d.items[0].reissuedBy).toBe(d.reissuedBy)
    const feed = await ok(
      dealer.get(withQuery('/platform-tasks/changes', { known: `${tasks.failed.id}:${before.version}`, since: cursor })),
    )
    expect(feed.items).toEqual([
      expect.objectContaining({ key: tasks.failed.id, type: 'update', data: expect.objectContaining({ reissuedBy: d.reissuedBy }) }),
    ])
    const log = sql(
      svc,
      `SELECT source, tenant_id FROM operation_logs WHERE action = ${sqlText(`重新发起${tenantName}的更新商品任务 ${tasks.failed.code}（1 条）`)}`,
    )
    expect(log).toBe(`platform|${tenantId}`)
    const refused = await operator.post(`/saas/tenant-tasks/${tenantId}/${tasks.done.id}/reissue`, {})
    expect(refused.status).toBe(409)
    expect(refused.body.message).toBe('没有可重新发起的明细')
  })
})

describe('account issues', () => {
  it('counts open issues by scope and refuses an unknown scope', async () => {
    const me = (await ok(dealer.get('/auth/me'))).actorId
    const issue = (type: string, startedBy: string, origin = 'sync', accountId = accounts[0].id) =>
      `INSERT INTO account_issues (id, tenant_id, type, account_id, origin, started_by, dedup_key, created_at, updated_at)
       VALUES (${sqlText('I' + Math.random().toString(36).slice(2))}, ${sqlText(tenantId)}, ${sqlText(type)}, ${sqlText(accountId)}, ${sqlText(origin)}, ${sqlText(startedBy)}, ${sqlText(Math.random().toString(36))}, ${sqlText(nowIso())}, ${sqlText(nowIso())})`
    sql(
      svc,
      [
        issue('字段不一致', me),
        issue('字段不一致', 'someone-else'),
        issue('改价未同步', ''),
        issue('平台已下架', me, 'import', accounts[1].id),
      ].join(';'),
    )
    const summary = (params: Record<string, string>) => ok(dealer.get(withQuery('/account-issues/summary', params)))
    expect(await summary({ scope: 'sync' })).toEqual({ counts: { 字段不一致: 2, 改价未同步: 1 }, total: 3 })
    expect(await summary({ scope: 'own-sync' })).toEqual({ counts: { 字段不一致: 1 }, total: 1 })
    expect(await summary({ accountId: accounts[1].id })).toEqual({ counts: { 平台已下架: 1 }, total: 1 })
    const bad = await dealer.get(withQuery('/account-issues/summary', { scope: 'all' }))
    expect(bad.status).toBe(400)
    expect(bad.body.message).toBe('整理范围无效')
    const list = await ok(dealer.get(withQuery('/account-issues', { scope: 'sync', type: '字段不一致', q: accounts[0].number.slice(2) })))
    expect(list.total).toBe(2)
    expect(list.items[0].account).toMatchObject({ id: accounts[0].id, number: accounts[0].number })
    expect((await ok(other.client.get(withQuery('/account-issues/summary', { scope: 'sync' })))).total).toBe(0)
  })
})
