// The team feed's platform entries, with the stand-in marketplace and the
// service's own worker: a publication the platform took, the first review
// result of a product (approved through a follow-up read, refused with its
// reason, approved through a state read) and a scheduled publication.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { sqlText } from './harness'
import { ok, sql, until } from './tasks-fixture'
import { listings, makeAccount, makeStore, startEnv, taskRows, type Env } from './listing-fixture'

let env: Env
let px: string
let pz: string
let actor = ''

beforeAll(async () => {
  env = await startEnv()
  px = await makeStore(env, { platform: 'pangxie', seller: 'px_a', name: '螃蟹甲' })
  pz = await makeStore(env, { platform: 'panzhi', seller: 'pz_a', name: '盼之甲', phone: '13800000000' })
  actor = (await ok(env.dealer.get('/auth/me'))).actorId
})

afterAll(async () => {
  await env?.svc.cleanup()
  await env?.market.stop()
})

interface Entry {
  kind: string
  actorId?: string
  system: boolean
  accountNumber: string
  store?: string
  detail: string
}

/** The feed's entries of these accounts, oldest first, as [kind, number, store, actor or "system"/"", detail]. */
function entries(numbers: string[]): string[][] {
  const out = sql(
    env.svc,
    `SELECT kind, account_number, store_name, CASE WHEN system = 1 THEN 'system' ELSE actor_id END, detail FROM activity_events
     WHERE tenant_id = ${sqlText(env.tenantId)} AND account_number IN (${numbers.map(sqlText).join(', ')}) ORDER BY at, id`,
  )
  return out ? out.split('\n').map((l) => l.split('|')) : []
}

it('writes the publication and the first review result of each product', async () => {
  const a = makeAccount(env)
  const b = makeAccount(env)
  await ok(env.dealer.post('/game-accounts/distribute', { action: 'list', accountIds: [a.id, b.id], storeIds: [px, pz] }))
  const where = `account_id IN (${sqlText(a.id)}, ${sqlText(b.id)})`
  const published = await until(
    () => listings(env, where),
    (ls) => ls.length === 4 && ls.every((l) => l.externalId && (l.state === '待审核' || l.state === '待发布')),
  )
  const listed = entries([a.number, b.number])
  expect(listed.map((e) => e.join('|')).sort()).toEqual(
    [a.number, b.number].flatMap((n) => [`listing|${n}|螃蟹甲|${actor}|`, `listing|${n}|盼之甲|${actor}|`]).sort(),
  )

  // 盼之: one approved, one refused with the platform's reason, read by the publication's own follow-up.
  const pzA = published.find((l) => l.storeId === pz && l.accountId === a.id)!
  const pzB = published.find((l) => l.storeId === pz && l.accountId === b.id)!
  await env.market.call('POST', `/products/panzhi/${pzA.externalId}/review`, { approve: true })
  await env.market.call('POST', `/products/panzhi/${pzB.externalId}/review`, { approve: false, reason: '图片不清晰' })
  await until(
    () => listings(env, `store_id = ${sqlText(pz)} AND ${where}`),
    (ls) => ls.every((l) => l.state !== '待发布'),
  )
  // 螃蟹: approved on the platform, learnt through a state read.
  for (const l of published.filter((x) => x.storeId === px))
    await env.market.call('POST', `/products/pangxie/${l.externalId}/review`, { approve: true })
  await ok(env.dealer.post('/game-accounts/distribute', { action: 'sync', accountIds: [a.id, b.id] }))
  await until(
    () => listings(env, `store_id = ${sqlText(px)} AND ${where}`),
    (ls) => ls.every((l) => l.reviewResult === '审核通过'),
  )
  const reviews = entries([a.number, b.number])
    .filter((e) => e[0] !== 'listing')
    .map((e) => e.join('|'))
    .sort()
  expect(reviews).toEqual(
    [
      `approved|${a.number}|盼之甲||`,
      `rejected|${b.number}|盼之甲||图片不清晰`,
      `approved|${a.number}|螃蟹甲||`,
      `approved|${b.number}|螃蟹甲||`,
    ].sort(),
  )
  // A second read of the same results writes nothing more.
  const before = entries([a.number, b.number]).length
  await ok(env.dealer.post('/game-accounts/distribute', { action: 'sync', accountIds: [a.id, b.id] }))
  await until(
    () =>
      sql(
        env.svc,
        `SELECT COUNT(*) FROM platform_tasks WHERE tenant_id = ${sqlText(env.tenantId)} AND status IN ('排队', '执行中', '等待平台')`,
      ),
    (n) => n === '0',
  )
  expect(entries([a.number, b.number])).toHaveLength(before)
  // The feed answers them with the platform as actor (no actorId, not the system).
  const feed = await ok(env.dealer.get('/workbench/activities'))
  const rejected: Entry = feed.items.find((x: Entry) => x.kind === 'rejected')
  expect(rejected).toMatchObject({ system: false, accountNumber: b.number, store: '盼之甲', detail: '图片不清晰' })
  expect(rejected.actorId).toBeUndefined()
})

it('writes a scheduled publication as the system’s, marked 预约上架', async () => {
  const a = makeAccount(env)
  const n = taskRows(env).length
  await ok(
    env.dealer.post('/game-accounts/distribute', {
      action: 'list',
      accountIds: [a.id],
      storeIds: [px],
      scheduledAt: new Date(Date.now() + 150 * 60_000).toISOString(),
    }),
  )
  expect(entries([a.number])).toEqual([])
  const task = taskRows(env)[n]
  sql(
    env.svc,
    `UPDATE platform_task_items SET next_run_at = ${sqlText(new Date(Date.now() - 1000).toISOString())} WHERE task_id = ${sqlText(task.id)}`,
  )
  await until(
    () => entries([a.number]),
    (e) => e.length === 1,
  )
  expect(entries([a.number])).toEqual([['listing', a.number, '螃蟹甲', 'system', '预约上架']])
})
