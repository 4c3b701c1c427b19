// Account issues: the derived types ("待补录", "多店在售") appear and close by themselves,
// the resolutions per type, "全部保持现状" in a scope, filling missing data and deleting an
// account that waits for it.
import { randomBytes } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sqlText } from './harness'
import { ok, sql, until, nowIso } from './tasks-fixture'
import { listings, makeAccount, makeStore, startEnv, type Env } from './listing-fixture'

let env: Env
let px1: string
let px2: string

beforeAll(async () => {
  env = await startEnv()
  px1 = await makeStore(env, { platform: 'pangxie', seller: 'px_a', name: '螃蟹甲' })
  px2 = await makeStore(env, { platform: 'pangxie', seller: 'px_b', name: '螃蟹乙' })
})

afterAll(async () => {
  await env?.svc.cleanup()
  await env?.market.stop()
})

const openIssues = (accountId: string) =>
  sql(env.svc, `SELECT type FROM account_issues WHERE account_id = ${sqlText(accountId)} AND status = 'open' ORDER BY type`)
    .split('\n')
    .filter(Boolean)
const issueOf = (accountId: string, type: string) =>
  sql(
    env.svc,
    `SELECT id, status, resolution, history FROM account_issues WHERE account_id = ${sqlText(accountId)} AND type = ${sqlText(type)} ORDER BY created_at DESC LIMIT 1`,
  ).split('|')

/** An issue as the synchronisation raises it (origin "sync"). */
function seedIssue(accountId: string, type: string, extra: Record<string, string> = {}): string {
  const id = `I${randomBytes(6).toString('hex')}`
  const cols: Record<string, string> = { field: '', source_value: '', external_id: '', channel: 'pangxie', ...extra }
  sql(
    env.svc,
    `INSERT INTO account_issues (id, tenant_id, type, status, account_id, field, source_value, external_id, channel, origin, dedup_key, created_at, updated_at)
     VALUES (${sqlText(id)}, ${sqlText(env.tenantId)}, ${sqlText(type)}, 'open', ${sqlText(accountId)}, ${sqlText(cols.field)}, ${sqlText(cols.source_value)},
             ${sqlText(cols.external_id)}, ${sqlText(cols.channel)}, 'sync', ${sqlText(id)}, ${sqlText(nowIso())}, ${sqlText(nowIso())})`,
  )
  return id
}

describe('待补录', () => {
  it('appears for a stocked account without cost or stock time and closes by itself', async () => {
    const a = makeAccount(env)
    await env.svc.runJobs()
    expect(openIssues(a.id)).toEqual(['待补录'])
    expect(JSON.parse(sql(env.svc, `SELECT organize_types FROM game_accounts WHERE id = ${sqlText(a.id)}`))).toEqual(['待补录'])
    expect(JSON.parse(sql(env.svc, `SELECT fields FROM account_issues WHERE account_id = ${sqlText(a.id)}`))).toEqual([
      'costPrice',
      'acquiredAt',
    ])
    const summary = await ok(env.dealer.get(`/account-issues/summary?accountId=${a.id}`))
    expect(summary.counts).toEqual({ 待补录: 1 })
    sql(env.svc, `UPDATE game_accounts SET cost_cents = 100, acquired_at = ${sqlText(nowIso())} WHERE id = ${sqlText(a.id)}`)
    await env.svc.runJobs()
    const [, status, resolution, history] = issueOf(a.id, '待补录')
    expect([status, resolution]).toEqual(['resolved', 'auto'])
    expect(JSON.parse(history).at(-1).action).toBe('自动处理')
  })

  it('fills items one by one, each standing alone', async () => {
    const plain = makeAccount(env)
    const shelved = makeAccount(env)
    const costed = makeAccount(env)
    const none = makeAccount(env)
    sql(env.svc, `UPDATE game_accounts SET cost_cents = 500 WHERE id = ${sqlText(costed.id)}`)
    await ok(env.dealer.post('/game-accounts/distribute', { action: 'list', accountIds: [shelved.id], storeIds: [px1] }))
    await until(
      () => listings(env, `account_id = ${sqlText(shelved.id)}`)[0],
      (l) => l?.externalId !== '' && l?.externalId !== undefined,
    )
    sql(env.svc, `UPDATE game_accounts SET acquired_at = ${sqlText(nowIso())}, stocked_at = NULL WHERE id = ${sqlText(none.id)}`)
    await env.svc.runJobs()
    const future = new Date(Date.now() + 3600_000).toISOString()
    const res = await ok(
      env.dealer.post('/account-issues/fill', {
        items: [
          { accountId: plain.id, costPrice: '0', acquiredAt: '2026-01-02T03:04:05Z' },
          { accountId: shelved.id, useShelvedAt: true },
          { accountId: shelved.id, costPrice: '12.345' },
          { accountId: costed.id, costPrice: '12' },
          { accountId: costed.id, acquiredAt: future },
          { accountId: costed.id },
          { accountId: plain.id, useShelvedAt: true },
          { accountId: none.id, costPrice: '1' },
        ],
        reason: '补录',
      }),
    )
    expect(res.results.map((r: any) => [r.accountId, r.success, r.error])).toEqual([
      [plain.id, true, ''],
      [shelved.id, true, ''],
      [shelved.id, false, '金额最多两位小数'],
      [costed.id, false, '回收价已知，请在账号编辑中修改'],
      [costed.id, false, '入库时间不能晚于现在'],
      [costed.id, false, '请填写回收价或入库时间'],
      [plain.id, false, '该账号没有待补录事项'],
      [none.id, false, '该账号没有待补录事项'],
    ])
    expect(sql(env.svc, `SELECT cost_cents, acquired_at FROM game_accounts WHERE id = ${sqlText(plain.id)}`)).toBe(
      '0|2026-01-02T03:04:05.000Z',
    )
    expect(issueOf(plain.id, '待补录').slice(1, 3)).toEqual(['resolved', 'fill'])
    const listedAt = sql(env.svc, `SELECT listed_at FROM account_listings WHERE account_id = ${sqlText(shelved.id)}`)
    expect(sql(env.svc, `SELECT acquired_at FROM game_accounts WHERE id = ${sqlText(shelved.id)}`)).toBe(listedAt)
    // Still without a cost: the issue stays open with what is left.
    expect(
      JSON.parse(sql(env.svc, `SELECT fields FROM account_issues WHERE account_id = ${sqlText(shelved.id)} AND status = 'open'`)),
    ).toEqual(['costPrice'])
    expect(
      sql(env.svc, `SELECT source FROM account_field_sources WHERE account_id = ${sqlText(shelved.id)} AND field = 'acquiredAt'`),
    ).toBe('platform-shelved')
    const long = await env.dealer.post('/account-issues/fill', { items: [{ accountId: plain.id }], reason: '长'.repeat(201) })
    expect([long.status, long.body.message]).toEqual([400, '最多 200 字'])
  })

  it('deletes an account only when nothing financial, running or live remains', async () => {
    const live = makeAccount(env)
    await ok(env.dealer.post('/game-accounts/distribute', { action: 'list', accountIds: [live.id], storeIds: [px1] }))
    const idle = makeAccount(env)
    await env.svc.runJobs()
    const liveIssue = issueOf(live.id, '待补录')[0]
    const r = await env.dealer.post(`/account-issues/${liveIssue}/delete`, {})
    expect(r.status).toBe(409)
    expect(['账号有进行中的平台任务，不能删除', '账号仍在店铺在售，请先下架']).toContain(r.body.message)
    const other = seedIssue(idle.id, '信息冲突')
    const wrong = await env.dealer.post(`/account-issues/${other}/delete`, {})
    expect([wrong.status, wrong.body.message]).toEqual([409, '只有待补录事项可以删除账号'])
    const idleIssue = issueOf(idle.id, '待补录')[0]
    expect((await env.dealer.post(`/account-issues/${idleIssue}/delete`, {})).status).toBe(204)
    expect(sql(env.svc, `SELECT COUNT(*) FROM game_accounts WHERE id = ${sqlText(idle.id)}`)).toBe('0')
    expect(sql(env.svc, `SELECT COUNT(*) FROM account_issues WHERE account_id = ${sqlText(idle.id)}`)).toBe('0')
  })
})

describe('resolutions', () => {
  it('applies allowed actions and refuses the others', async () => {
    const a = makeAccount(env)
    const cases: Array<[string, Record<string, string>, string, number, string]> = [
      ['信息冲突', { field: 'uid', source_value: 'U-9' }, 'keep', 200, ''],
      ['信息冲突', { field: 'uid', source_value: 'U-9' }, 'adopt', 200, ''],
      ['信息冲突', { field: 'status', source_value: '已售出' }, 'adopt', 409, '销售状态冲突不能直接采纳，请用账号操作处理'],
      ['信息冲突', {}, 'ignore', 409, '该事项不支持此处理方式'],
      ['多店在售', {}, 'ignore', 200, ''],
      ['多店在售', {}, 'keep', 409, '该事项不支持此处理方式'],
      ['撤下后在售', {}, 'ignore', 200, ''],
      ['待关联', {}, 'ignore', 200, ''],
      ['待关联', {}, 'adopt', 409, '该事项不支持此处理方式'],
      ['疑似重复', {}, 'distinct', 200, ''],
      ['疑似重复', {}, 'ignore', 409, '该事项不支持此处理方式'],
      ['改价未同步', {}, 'ignore', 200, ''],
      ['改价未同步', { external_id: 'gone' }, 'retry-price', 409, '店铺商品已撤下，无需改价'],
      ['待补录', {}, 'keep', 409, '该事项不支持此处理方式'],
    ]
    for (const [type, extra, action, status, message] of cases) {
      const id = seedIssue(a.id, type, extra)
      const r = await env.dealer.post(`/account-issues/${id}/${action}`, {})
      expect([type, action, r.status, r.body.message ?? '']).toEqual([type, action, status, message])
      if (status === 200) {
        expect(r.body.status).toBe('已处理')
        const again = await env.dealer.post(`/account-issues/${id}/${action}`, {})
        expect([again.status, again.body.message]).toEqual([409, '事项已处理，请刷新后重试'])
      }
    }
    expect(sql(env.svc, `SELECT uid FROM game_accounts WHERE id = ${sqlText(a.id)}`)).toBe('U-9')
    expect(sql(env.svc, `SELECT source FROM account_field_sources WHERE account_id = ${sqlText(a.id)} AND field = 'uid'`)).toBe('pangxie')
    const missing = await env.dealer.post('/account-issues/nope/keep', {})
    expect([missing.status, missing.body.message]).toEqual([404, '事项不存在'])
  })

  it('keeps everything in a scope, leaving 待补录 alone', async () => {
    const a = makeAccount(env)
    await env.svc.runJobs()
    const conflict = seedIssue(a.id, '信息冲突', { field: 'uid', source_value: 'X' })
    const dup = seedIssue(a.id, '疑似重复')
    for (const [body, message] of [
      [{}, '请指定整理范围'],
      [{ scope: 'all' }, '整理范围无效'],
      [{ accountId: a.id, scope: 'sync' }, '整理范围无效'],
      [{ tenantId: 'x' }, '整理范围无效'],
    ] as const) {
      const r = await env.dealer.post('/account-issues/keep-all', body)
      expect([r.status, r.body.message]).toEqual([400, message])
    }
    const res = await ok(env.dealer.post('/account-issues/keep-all', { accountId: a.id }))
    expect(res).toEqual({ handled: 2 })
    expect(openIssues(a.id)).toEqual(['待补录'])
    const rows = sql(
      env.svc,
      `SELECT resolution, history FROM account_issues WHERE id IN (${sqlText(conflict)}, ${sqlText(dup)}) ORDER BY resolution`,
    )
      .split('\n')
      .map((l) => [l.split('|')[0], JSON.parse(l.slice(l.indexOf('|') + 1)).at(-1).note])
    expect(rows).toEqual([
      ['distinct', '全部保持现状'],
      ['keep', '全部保持现状'],
    ])
  })
})

describe('多店在售', () => {
  it('is raised when a second store of one platform sells the account and closes when it comes off', async () => {
    const a = makeAccount(env)
    await ok(env.dealer.post('/game-accounts/distribute', { action: 'list', accountIds: [a.id], storeIds: [px1, px2] }))
    const rows = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls.length === 2 && ls.every((l) => l.state === '待审核'),
    )
    for (const l of rows) await env.market.call('POST', `/products/pangxie/${l.externalId}/review`, { approve: true })
    await ok(env.dealer.post('/game-accounts/distribute', { action: 'sync', accountIds: [a.id] }))
    await until(
      () => openIssues(a.id),
      (t) => t.includes('多店在售'),
    )
    await ok(env.dealer.post(`/game-accounts/${a.id}/listings/${rows[1].id}/actions/delist`, {}, { 'Idempotency-Key': `d-${rows[1].id}` }))
    await until(
      () => listings(env, `id = ${sqlText(rows[1].id)}`)[0],
      (l) => l.withdrawnAt !== '',
    )
    await env.svc.runJobs()
    expect(issueOf(a.id, '多店在售').slice(1, 3)).toEqual(['resolved', 'auto'])
  })
})

describe('改价未同步', () => {
  it('is raised when one store refuses the new quote and closes after a successful retry', async () => {
    const a = makeAccount(env)
    await ok(env.dealer.post('/game-accounts/distribute', { action: 'list', accountIds: [a.id], storeIds: [px1, px2] }))
    const rows = await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls.length === 2 && ls.every((l) => l.state === '待审核'),
    )
    for (const l of rows) await env.market.call('POST', `/products/pangxie/${l.externalId}/review`, { approve: true })
    await ok(env.dealer.post('/game-accounts/distribute', { action: 'sync', accountIds: [a.id] }))
    await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`),
      (ls) => ls.every((l) => l.state === '上架中'),
    )
    await env.market.call('POST', '/faults', {
      platform: 'pangxie',
      pathPrefix: '/api/goods/update',
      kind: 'business',
      message: '价格超出允许范围',
      count: 1,
    })
    await ok(env.dealer.patchEncrypted(`/game-accounts/${a.id}`, { sellingPrice: '150' }))
    expect(listings(env, `account_id = ${sqlText(a.id)}`).map((l) => l.listingPrice)).toEqual(['150.00', '150.00'])
    const issue = await until(
      () =>
        sql(
          env.svc,
          `SELECT id, target_price, fail_reason FROM account_issues WHERE account_id = ${sqlText(a.id)} AND type = '改价未同步' AND status = 'open'`,
        ),
      (v) => v !== '',
    )
    const [id, target, reason] = issue.split('|')
    expect([target, reason]).toEqual(['150.00', '价格超出允许范围'])
    const retried = await ok(env.dealer.post(`/account-issues/${id}/retry-price`, {}))
    expect(retried.status).toBe('待处理')
    await until(
      () => sql(env.svc, `SELECT status, resolution FROM account_issues WHERE id = ${sqlText(id)}`),
      (v) => v === 'resolved|auto',
    )
  })
})
