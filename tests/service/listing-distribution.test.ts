// Distribution over HTTP with the stand-in marketplace and the service's own
// worker: the readiness check, listing now and at a time, delist, renovation,
// state reads and the per-listing delist/relist actions.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sqlText } from './harness'
import { ok, sql, until } from './tasks-fixture'
import { accountRow, listings, makeAccount, makeStore, startEnv, taskRows, type AccountOpts, type Env } from './listing-fixture'

let env: Env
let px1: string
let px2: string
let pz: string

beforeAll(async () => {
  env = await startEnv()
  px1 = await makeStore(env, { platform: 'pangxie', seller: 'px_a', name: '螃蟹甲' })
  px2 = await makeStore(env, { platform: 'pangxie', seller: 'px_b', name: '螃蟹乙' })
  pz = await makeStore(env, { platform: 'panzhi', seller: 'pz_a', name: '盼之甲', phone: '13800000000' })
})

afterAll(async () => {
  await env?.svc.cleanup()
  await env?.market.stop()
})

const distribute = (body: Record<string, unknown>, headers?: Record<string, string>) =>
  env.dealer.post('/game-accounts/distribute', body, headers)

describe('distribution check', () => {
  const problemCases: Array<[string, AccountOpts, 'px' | 'pz', string[]]> = [
    ['no cover', { cover: false }, 'px', ['首图']],
    ['no title', { title: '' }, 'px', ['商品标题']],
    ['no quote', { quote: null }, 'px', ['报价']],
    ['no game password on 盼之', { password: false }, 'pz', ['游戏密码']],
    ['no game password is fine on 螃蟹', { password: false }, 'px', []],
  ]
  it.each(problemCases)('%s', async (_name, opts, store, labels) => {
    const a = makeAccount(env, opts)
    const check = await ok(env.dealer.post('/game-accounts/distribute-check', { accountIds: [a.id] }))
    const item = check.items.find((i: any) => i.storeId === (store === 'px' ? px1 : pz))
    const fields = item.problems.flatMap((p: any) => p.fields.map((f: any) => f.label))
    expect(fields).toEqual(labels)
    for (const p of item.problems) for (const f of p.fields) expect(f.hint).toBeTruthy()
  })

  it('names a missing store phone as the store’s item', async () => {
    const bare = await makeStore(env, { platform: 'panzhi', seller: 'pz_a', name: '盼之无电话' })
    const a = makeAccount(env)
    const check = await ok(env.dealer.post('/game-accounts/distribute-check', { accountIds: [a.id] }))
    const item = check.items.find((i: any) => i.storeId === bare)
    expect(item.problems[0].fields).toEqual([{ label: '联系手机号', hint: expect.any(String), store: true }])
    sql(env.svc, `UPDATE channel_accounts SET enabled = 0 WHERE id = ${sqlText(bare)}`)
  })

  const failureCases: Array<[AccountOpts, string]> = [
    [{ accountStatus: '问题号' }, '问题号不能上架'],
    [{ accountStatus: '作废号' }, '作废号不能上架'],
    [{ recoveryStatus: '回收中' }, '回收中的账号不能上架，请先完成回收'],
    [{ status: '出售中' }, '账号当前为「出售中」，不能上架'],
  ]
  it.each(failureCases)('refuses %o', async (opts, reason) => {
    const a = makeAccount(env, opts)
    const check = await ok(env.dealer.post('/game-accounts/distribute-check', { accountIds: [a.id] }))
    expect(check.failures).toEqual([{ accountId: a.id, number: a.number, reason }])
    const res = await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px1] }))
    expect(res).toEqual({ tasks: [], failures: [{ number: a.number, reason, partial: false }] })
    expect(listings(env, `account_id = ${sqlText(a.id)}`)).toEqual([])
  })

  it('refuses bad requests', async () => {
    const a = makeAccount(env)
    const cases: Array<[Record<string, unknown>, number, string]> = [
      [{ action: 'push', accountIds: [a.id] }, 400, '不支持的分发操作'],
      [{ action: 'list', accountIds: [] }, 400, '请选择账号'],
      [{ action: 'list', accountIds: Array.from({ length: 1001 }, (_, i) => `x${i}`) }, 400, '一次最多处理 1000 个账号'],
      [{ action: 'list', accountIds: [a.id], storeIds: [] }, 400, '请至少选择一个店铺'],
      [{ action: 'list', accountIds: [a.id], storeIds: [px1], relistModes: { [px2]: 'new' } }, 400, '上架方式无效'],
      [{ action: 'list', accountIds: [a.id], storeIds: [px1], relistModes: { [px1]: 'other' } }, 400, '上架方式无效'],
      [
        { action: 'list', accountIds: [a.id], storeIds: [px1], relistModes: { [px1]: 'original' } },
        409,
        '店铺「螃蟹甲」的原商品不能直接上架：平台无原商品',
      ],
    ]
    for (const [body, status, message] of cases) {
      const r = await distribute(body)
      expect([r.status, r.body.message]).toEqual([status, message])
    }
    expect(listings(env, `account_id = ${sqlText(a.id)}`)).toEqual([])
  })

  it('refuses a store that is not signed in or disabled', async () => {
    const idle = await makeStore(env, { platform: 'pangxie', name: '未登录店' })
    const a = makeAccount(env)
    let r = await distribute({ action: 'list', accountIds: [a.id], storeIds: [idle] })
    expect([r.status, r.body.message]).toEqual([409, '店铺「未登录店」未登录，请先登录店铺'])
    sql(env.svc, `UPDATE channel_accounts SET enabled = 0 WHERE id = ${sqlText(idle)}`)
    r = await distribute({ action: 'list', accountIds: [a.id], storeIds: [idle] })
    expect([r.status, r.body.message]).toEqual([409, '店铺「未登录店」已停用，不能上架'])
    expect(listings(env, `account_id = ${sqlText(a.id)}`)).toEqual([])
  })
})

describe('listing now', () => {
  it('publishes two accounts on two stores and follows the reviews', async () => {
    const a = makeAccount(env)
    const b = makeAccount(env)
    const before = taskRows(env).length
    const res = await ok(distribute({ action: 'list', accountIds: [a.id, b.id], storeIds: [px1, pz] }))
    expect(res).toEqual({ tasks: [{ total: 4 }], failures: [] })
    const tasks = taskRows(env).slice(before)
    expect(tasks.map((t) => t.type)).toEqual(['上架'])
    expect(accountRow(env, a.id).status).toBe('已上架')
    expect(accountRow(env, b.id).status).toBe('已上架')
    const where = `account_id IN (${sqlText(a.id)}, ${sqlText(b.id)})`
    expect(listings(env, where).map((l) => l.listingPrice)).toEqual(['100.00', '100.00', '100.00', '100.00'])

    const published = await until(
      () => listings(env, where),
      (ls) => ls.every((l) => l.externalId && (l.state === '待审核' || l.state === '待发布')),
    )
    for (const l of published.filter((x) => x.storeId === px1))
      expect([l.state, l.externalCode]).toEqual(['待审核', expect.stringMatching(/^SN/)])
    // 盼之 publications are read until the platform decides: approve one, refuse the other.
    const pzRows = published.filter((l) => l.storeId === pz)
    expect(pzRows.every((l) => l.state === '待发布' && l.publishStep === '平台处理中')).toBe(true)
    await env.market.call('POST', `/products/panzhi/${pzRows[0].externalId}/review`, { approve: true })
    await env.market.call('POST', `/products/panzhi/${pzRows[1].externalId}/review`, { approve: false, reason: '图片不清晰' })
    const decided = await until(
      () => listings(env, `store_id = ${sqlText(pz)} AND ${where}`),
      (ls) => ls.every((l) => l.state !== '待发布'),
    )
    expect(decided.map((l) => [l.state, l.reviewResult])).toEqual([
      ['上架中', '审核通过'],
      ['审核被拒', '审核被拒'],
    ])
    // 螃蟹 reviews come back with a read ("同步状态").
    for (const l of published.filter((x) => x.storeId === px1))
      await env.market.call('POST', `/products/pangxie/${l.externalId}/review`, { approve: true })
    await ok(distribute({ action: 'sync', accountIds: [a.id, b.id] }))
    await until(
      () => listings(env, `store_id = ${sqlText(px1)} AND ${where}`),
      (ls) => ls.every((l) => l.state === '上架中' && l.reviewResult === '审核通过'),
    )

    // Listing again skips the pairs already listed.
    const again = await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px1] }))
    expect(again).toEqual({ tasks: [], failures: [] })
  })

  it('lists an account without a password on 螃蟹 and reports 盼之 as partial', async () => {
    const a = makeAccount(env, { password: false })
    const res = await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px2, pz] }))
    expect(res.tasks).toEqual([{ total: 1 }])
    expect(res.failures).toEqual([{ number: a.number, reason: '资料不全：盼之甲缺游戏密码', partial: true }])
    expect(listings(env, `account_id = ${sqlText(a.id)}`).map((l) => l.storeId)).toEqual([px2])
  })

  it('turns a refused publication into 推送失败 and re-pushes that row', async () => {
    const a = makeAccount(env)
    await env.market.call('POST', '/faults', {
      platform: 'pangxie',
      pathPrefix: '/api/goods/publish',
      kind: 'business',
      message: '标题含违禁词',
      count: 1,
    })
    await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px2] }))
    const failed = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls[0]?.state === '推送失败',
    )
    expect(failed[0].pushError).toBe('标题含违禁词')
    const failure = sql(env.svc, `SELECT last_failure FROM account_listings WHERE id = ${sqlText(failed[0].id)}`)
    expect(JSON.parse(failure)).toMatchObject({ step: '提交商品', message: '标题含违禁词', attempt: 1 })
    // No failure record or trail line carries the store's session.
    const sessions = (await env.market.call('GET', '/sessions?platform=pangxie')).body.sessions as Array<{ cookie: string }>
    const records =
      sql(env.svc, `SELECT request || response || message FROM platform_task_failures`) +
      sql(env.svc, `SELECT COALESCE(failures, '') FROM account_listings`)
    for (const s of sessions) expect(records).not.toContain(s.cookie)
    await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px2] }))
    const again = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls[0]?.state === '待审核',
    )
    expect(again).toHaveLength(1)
  })
})

it('starts the publications of a store with a listing delay that much later', async () => {
  const slow = await makeStore(env, { platform: 'pangxie', seller: 'px_a', name: '延时店', distribution: { listDelayMinutes: 30 } })
  const a = makeAccount(env)
  await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [slow] }))
  expect(accountRow(env, a.id).status).toBe('已上架')
  const [status, nextRun] = sql(env.svc, `SELECT status, next_run_at FROM platform_task_items WHERE account_id = ${sqlText(a.id)}`).split(
    '|',
  )
  expect(status).toBe('排队')
  expect(Date.parse(nextRun) - Date.now()).toBeGreaterThan(29 * 60_000)
  expect(listings(env, `account_id = ${sqlText(a.id)}`)[0].state).toBe('待推送')
})

describe('scheduled listing', () => {
  const inMinutes = (m: number) => new Date(Date.now() + m * 60_000).toISOString()
  it('refuses times out of bounds or without a zone', async () => {
    const a = makeAccount(env)
    const cases: Array<[string, string]> = [
      [inMinutes(100), '预约时间最早为 2 小时后'],
      [inMinutes(7 * 24 * 60 + 5), '预约时间最晚为 7 天内'],
      ['明天', '请选择预约时间'],
      [inMinutes(180).replace('Z', ''), '请选择预约时间'],
    ]
    for (const [scheduledAt, message] of cases) {
      const r = await distribute({ action: 'list', accountIds: [a.id], storeIds: [px1], scheduledAt })
      expect([r.status, r.body.message]).toEqual([400, message])
    }
    // One minute of tolerance on the lead time.
    const edge = await distribute({ action: 'list', accountIds: [a.id], storeIds: [px1], scheduledAt: inMinutes(119.5) })
    expect(edge.status).toBe(200)
  })

  it('keeps the account waiting, withdraws on cancel and lists when the time comes', async () => {
    const a = makeAccount(env)
    const at = inMinutes(180)
    const before = taskRows(env).length
    await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px1, px2], scheduledAt: at }))
    const task = taskRows(env)[before]
    expect(task.scheduledAt).toBe(new Date(at).toISOString())
    const acc = accountRow(env, a.id)
    expect(acc.status).toBe('待上架')
    expect(JSON.parse(acc.scheduledListing)).toEqual({ at: new Date(at).toISOString(), stores: ['螃蟹甲', '螃蟹乙'] })
    const check = await ok(env.dealer.post('/game-accounts/distribute-check', { accountIds: [a.id] }))
    expect(check.items.find((i: any) => i.storeId === px1)).toMatchObject({ scheduled: [a.id], scheduledAt: new Date(at).toISOString() })

    await ok(env.dealer.post(`/platform-tasks/${task.id}/actions/cancel`, {}))
    const rows = listings(env, `account_id = ${sqlText(a.id)}`)
    expect(rows.map((l) => [l.reason, l.withdrawnAt !== ''])).toEqual([
      ['取消预约', true],
      ['取消预约', true],
    ])
    expect(accountRow(env, a.id).scheduledListing).toBe('')

    // A second schedule whose time is brought forward runs and lists the account.
    const b = makeAccount(env)
    const n = taskRows(env).length
    await ok(distribute({ action: 'list', accountIds: [b.id], storeIds: [px1], scheduledAt: inMinutes(150) }))
    const t2 = taskRows(env)[n]
    sql(
      env.svc,
      `UPDATE platform_task_items SET next_run_at = ${sqlText(new Date(Date.now() - 1000).toISOString())} WHERE task_id = ${sqlText(t2.id)}`,
    )
    await until(
      () => accountRow(env, b.id),
      (r) => r.status === '已上架' && r.scheduledListing === '',
    )
    await until(
      () => listings(env, `account_id = ${sqlText(b.id)}`),
      (ls) => ls[0]?.state === '待审核',
    )
  })
})

describe('delist, renovate and sync', () => {
  async function listed(stores: string[]) {
    const a = makeAccount(env)
    await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: stores }))
    const rows = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls.length === stores.length && ls.every((l) => l.state === '待审核'),
    )
    for (const l of rows) await env.market.call('POST', `/products/pangxie/${l.externalId}/review`, { approve: true })
    return { a, rows }
  }

  it('previews and delists, returning the account to 待上架', async () => {
    const { a, rows } = await listed([px1, px2])
    // A third listing without a product is withdrawn at once.
    sql(
      env.svc,
      `INSERT INTO account_listings (id, tenant_id, account_id, store_id, kind, state, created_at, updated_at, version)
       VALUES ('LX${a.id}', ${sqlText(env.tenantId)}, ${sqlText(a.id)}, ${sqlText(pz)}, 'store', '待推送', ${sqlText(new Date().toISOString())}, ${sqlText(new Date().toISOString())}, 1)`,
    )
    const preview = await ok(env.dealer.post('/game-accounts/delist-preview', { accountIds: [a.id] }))
    expect(preview.accounts).toBe(1)
    expect(preview.items.map((i: any) => [i.storeId, i.listings.length])).toEqual([
      [px1, 1],
      [px2, 1],
      [pz, 1],
    ])
    const res = await ok(distribute({ action: 'delist', accountIds: [a.id] }))
    expect(res).toEqual({ tasks: [{ total: 2 }], failures: [] })
    expect(listings(env, `id = 'LX${a.id}'`)[0].withdrawnAt).not.toBe('')
    await until(
      () => accountRow(env, a.id).status,
      (s) => s === '待上架',
    )
    const after = listings(env, `account_id = ${sqlText(a.id)} AND id <> 'LX${a.id}'`)
    expect(after.map((l) => [l.state, l.reason])).toEqual([
      ['已下架', '自动下架'],
      ['已下架', '自动下架'],
    ])
    expect(after.map((l) => l.id)).toEqual(rows.map((l) => l.id))
    const nothing = await ok(distribute({ action: 'delist', accountIds: [a.id] }))
    expect(nothing.failures).toEqual([{ number: a.number, reason: '账号当前为「待上架」，不能下架', partial: false }])
  })

  it("makes the store's next change wait the platform-wide gap between two renovated accounts", async () => {
    const { a } = await listed([px1])
    const timing = (gap: number) =>
      sql(
        env.svc,
        `UPDATE settings SET value = '{"delaySeconds":0,"batchGapMinutes":30,"accountGapSeconds":${gap}}' WHERE key = 'renovate_settings'`,
      )
    timing(600)
    try {
      await ok(distribute({ action: 'renovate', accountIds: [a.id] }))
      await until(
        () => listings(env, `account_id = ${sqlText(a.id)}`),
        (ls) => ls.every((l) => l.renovatedAt !== ''),
      )
      const readyAt = sql(env.svc, `SELECT lane_ready_at FROM platform_logins WHERE id = ${sqlText(px1)}`)
      expect(Date.parse(readyAt) - Date.now()).toBeGreaterThan(550_000)
    } finally {
      timing(0)
      sql(env.svc, `UPDATE platform_logins SET lane_ready_at = '' WHERE id = ${sqlText(px1)}`)
    }
  })

  it('renovates the same product and records a failed relist', async () => {
    const { a, rows } = await listed([px1, px2])
    await env.market.call('POST', '/faults', {
      platform: 'pangxie',
      pathPrefix: '/api/goods/on-shelf',
      kind: 'business',
      message: '商品暂不能上架',
      count: 1,
    })
    const res = await ok(distribute({ action: 'renovate', accountIds: [a.id] }))
    expect(res.tasks).toEqual([{ total: 2 }])
    const done = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls.every((l) => l.renovatedAt !== '' || l.relistError !== ''),
    )
    const ok1 = done.filter((l) => l.renovatedAt)
    const bad = done.filter((l) => l.relistError)
    expect(ok1).toHaveLength(1)
    expect([ok1[0].externalId, ok1[0].state, ok1[0].withdrawnAt]).toEqual([rows.find((r) => r.id === ok1[0].id)!.externalId, '上架中', ''])
    expect([bad[0].state, bad[0].relistError, bad[0].withdrawnAt !== '']).toEqual(['重新上架失败', '商品暂不能上架', true])
    // The failed relist is retried from the listing.
    const again = await ok(
      env.dealer.post(`/game-accounts/${a.id}/listings/${bad[0].id}/actions/relist`, {}, { 'Idempotency-Key': `k-${bad[0].id}` }),
    )
    expect(again.id).toBe(bad[0].id)
    await until(
      () => listings(env, `id = ${sqlText(bad[0].id)}`)[0],
      (l) => l.withdrawnAt === '' && l.state === '上架中',
    )
  })

  it('reads prices, views and a sale on the platform', async () => {
    const { a, rows } = await listed([px1, px2])
    await env.market.call('POST', `/products/pangxie/${rows[0].externalId}/views`, { views: 12, favorites: 3 })
    await env.market.call('POST', `/products/pangxie/${rows[0].externalId}/sell`, {})
    await ok(distribute({ action: 'sync', accountIds: [a.id] }))
    const sold = await until(
      () => listings(env, `id = ${sqlText(rows[0].id)}`)[0],
      (l) => l.state === '已售出',
    )
    expect(sold.id).toBe(rows[0].id)
    expect(sql(env.svc, `SELECT platform_views, platform_favorites FROM account_listings WHERE id = ${sqlText(rows[0].id)}`)).toBe('12|3')
    // The other store comes off, and the sale on the platform is a conflict with the account's state.
    await until(
      () => listings(env, `id = ${sqlText(rows[1].id)}`)[0],
      (l) => l.withdrawnAt !== '' && l.reason === '平台已售出，自动下架',
    )
    expect(
      sql(
        env.svc,
        `SELECT field, local_value, source_value FROM account_issues WHERE account_id = ${sqlText(a.id)} AND type = '信息冲突' AND status = 'open'`,
      ),
    ).toBe('status|已上架|已售出')
  })
})

describe('listing actions', () => {
  it('refuses what does not apply and never doubles a delist', async () => {
    const a = makeAccount(env)
    await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px1] }))
    const [l] = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls[0]?.state === '待审核',
    )
    const act = (action: string, key?: string) =>
      env.dealer.post(`/game-accounts/${a.id}/listings/${l.id}/actions/${action}`, {}, key ? { 'Idempotency-Key': key } : undefined)
    let r = await act('relist')
    expect([r.status, r.body.message]).toEqual([409, '该店铺记录不能重新上架'])
    r = await act('fly')
    expect([r.status, r.body.message]).toEqual([404, '不支持的店铺记录操作'])
    const other = await env.dealer.post(`/game-accounts/${a.id}/listings/nope/actions/delist`, {})
    expect([other.status, other.body.message]).toEqual([404, '店铺记录不存在'])
    await env.market.call('PUT', '/settings', { platform: 'pangxie', delistDelaySeconds: 2 })
    try {
      await ok(act('delist', 'same-key'))
      await ok(act('delist', 'same-key'))
      await ok(act('delist', 'other-key'))
      const items = sql(
        env.svc,
        `SELECT COUNT(*) FROM platform_task_items i JOIN platform_tasks t ON t.id = i.task_id WHERE t.type = '下架' AND i.listing_id = ${sqlText(l.id)}`,
      )
      expect(items).toBe('1')
      await until(
        () => accountRow(env, a.id).status,
        (s) => s === '待上架',
        30_000,
      )
      r = await act('delist', 'third')
      expect([r.status, r.body.message]).toEqual([409, '该店铺记录无需下架'])
    } finally {
      await env.market.call('PUT', '/settings', { platform: 'pangxie', delistDelaySeconds: 0 })
    }
  })
})

describe('automatic renovation', () => {
  it('renovates the store’s old products of listed accounts, once per batch', async () => {
    const store = await makeStore(env, {
      platform: 'pangxie',
      seller: 'px_b',
      name: '自动翻新店',
      distribution: {
        renovateEnabled: true,
        renovateAfterDays: 2,
        renovateDailyLimit: 10,
        renovateWindows: [{ start: '00:00', end: '23:59' }],
      },
    })
    const old = makeAccount(env)
    const fresh = makeAccount(env)
    await ok(distribute({ action: 'list', accountIds: [old.id, fresh.id], storeIds: [store] }))
    const rows = await until(
      () => listings(env, `store_id = ${sqlText(store)}`),
      (ls) => ls.length === 2 && ls.every((l) => l.state === '待审核'),
    )
    for (const l of rows) await env.market.call('POST', `/products/pangxie/${l.externalId}/review`, { approve: true })
    const oldRow = rows.find((l) => l.accountId === old.id)!
    const threeDaysAgo = new Date(Date.now() - 3 * 86400_000).toISOString()
    sql(env.svc, `UPDATE account_listings SET listed_at = ${sqlText(threeDaysAgo)} WHERE id = ${sqlText(oldRow.id)}`)
    await env.svc.runJobs()
    const renovated = await until(
      () => listings(env, `store_id = ${sqlText(store)}`),
      (ls) => ls.some((l) => l.renovatedAt !== ''),
    )
    expect(renovated.filter((l) => l.renovatedAt).map((l) => l.accountId)).toEqual([old.id])
    const tasks = sql(
      env.svc,
      `SELECT t.created_by_name, COUNT(*) FROM platform_tasks t JOIN platform_task_items i ON i.task_id = t.id WHERE t.type = '翻新' AND i.store_id = ${sqlText(store)} GROUP BY t.id, t.created_by_name`,
    )
    expect(tasks).toBe('system|1')
    // The next round waits for the batch gap.
    await env.svc.runJobs()
    expect(
      sql(
        env.svc,
        `SELECT COUNT(*) FROM platform_subtasks s JOIN platform_tasks t ON t.id = s.task_id WHERE t.type = '翻新' AND s.store_id = ${sqlText(store)}`,
      ),
    ).toBe('1')
  })
})

describe('listing pictures', () => {
  it('saves the platform’s listing pictures once, only when the product is on sale', async () => {
    const a = makeAccount(env)
    await ok(distribute({ action: 'list', accountIds: [a.id], storeIds: [px1, pz] }))
    const rows = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls.length === 2 && ls.every((l) => l.externalId),
    )
    const px = rows.find((l) => l.storeId === px1)!
    const pzRow = rows.find((l) => l.storeId === pz)!
    const act = (l: { id: string }) => env.dealer.post(`/game-accounts/${a.id}/listings/${l.id}/actions/sync-images`, {})
    let r = await act(px)
    expect([r.status, r.body.message]).toEqual([409, '平台状态为「待审核」，上架中后才有上架图'])
    r = await act(pzRow)
    expect([r.status, r.body.message]).toEqual([409, '只有螃蟹商品可以同步上架图'])
    await env.market.call('POST', `/products/pangxie/${px.externalId}/review`, { approve: true })
    await ok(distribute({ action: 'sync', accountIds: [a.id] }))
    await until(
      () => listings(env, `id = ${sqlText(px.id)}`)[0],
      (l) => l.state === '上架中',
    )
    const first = await ok(act(px))
    expect(first.total).toBeGreaterThan(0)
    expect([first.saved, first.failed]).toEqual([first.total, 0])
    const second = await ok(act(px))
    expect([second.total, second.saved, second.failed]).toEqual([first.total, 0, 0])
    expect(
      sql(
        env.svc,
        `SELECT COUNT(*) FROM account_screenshots WHERE account_id = ${sqlText(a.id)} AND purpose = 'platform_profile' AND listing_id = ${sqlText(px.id)}`,
      ),
    ).toBe(String(first.total))
  })
})
