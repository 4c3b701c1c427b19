// The team feed over HTTP: the entry each business moment writes (and a refused
// action does not), backwards paging with its cursor, the actors of a page,
// tenant scoping, the purge of old entries and who may read it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { registerTenant, repoRoot, signIn, sqlText, type Client } from './harness'
import { account, act, employee, listing, ok, sql, startWorld, type World } from './trading-fixture'

let w: World
let dealerActor = ''
let game: { id: string; name: string; code: string }
let serverId = ''
const work = mkdtempSync(join(tmpdir(), 'orv-workbench-'))

beforeAll(async () => {
  w = await startWorld()
  dealerActor = (await ok(w.dealer.get('/auth/me'))).actorId
  const code = `WB${randomBytes(2).toString('hex').toUpperCase()}`
  game = {
    ...(await ok(
      w.operator.post('/games', { name: '动态游戏', code, vendor: '', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }),
    )),
    code,
  }
  serverId = (
    await ok(w.operator.post('/game-servers', { gameId: game.id, parentId: '', name: '官服', code: '', enabled: true, selectable: true }))
  ).id
})

afterAll(async () => {
  await w?.svc.cleanup()
  rmSync(work, { recursive: true, force: true })
})

const feed = async (c: Client = w.dealer, cursor?: string) =>
  ok(c.get(`/workbench/activities${cursor === undefined ? '' : `?cursor=${encodeURIComponent(cursor)}`}`))
const newest = async () => (await feed()).items[0]
const entryCount = (tenantId = w.tenantId) =>
  Number(sql(w.svc, `SELECT COUNT(*) FROM activity_events WHERE tenant_id = ${sqlText(tenantId)}`))

/** A workbook of `n` new accounts of the feed's game, as the import page sends it. */
function workbook(n: number): string {
  const file = join(work, `${randomUUID()}.xlsx`)
  const rows = Array.from({ length: n }, (_, i) => [`feed-${randomBytes(3).toString('hex')}-${i}`, '官服', 'pw', '可二次'])
  const sheet = {
    name: `${game.name}-填写`,
    rows: [
      [`游戏：${game.name}　游戏编码：${game.code}（请勿修改本行，从第 3 行开始填写）`],
      ['游戏账号', '区服', '游戏密码', '实名状态'],
      ...rows,
    ],
  }
  execFileSync(join(repoRoot, 'build', 'bin', 'orv-sheet-make'), [file], { input: JSON.stringify({ sheets: [sheet] }) })
  return readFileSync(file).toString('base64')
}

describe('business moments', () => {
  // Each moment runs against fresh rows and must leave exactly one entry, the newest.
  const moments: Array<[string, () => Promise<{ accountId: string; expected: Record<string, unknown> }>]> = [
    [
      'an account entered in stock',
      async () => {
        const r = await ok(
          w.dealer.postEncrypted(
            '/game-accounts',
            {
              gameId: game.id,
              serverId,
              password: 'secret-pass',
              realNameStatus: '可二次',
              loginAccount: `qq${randomBytes(4).toString('hex')}`,
            },
            { 'Idempotency-Key': randomUUID() },
          ),
        )
        return { accountId: r.id, expected: { kind: 'stock', actorId: dealerActor, system: false, game: '动态游戏', detail: '' } }
      },
    ],
    [
      'an import of three accounts',
      async () => {
        const r = await ok(
          w.dealer.post('/account-sync/imports', { data: workbook(3), fileName: 'f.xlsx', source: 'template', resolutions: {} }),
        )
        expect(r.counts['新建']).toBe(3)
        const first = sql(
          w.svc,
          `SELECT id FROM game_accounts WHERE tenant_id = ${sqlText(w.tenantId)} AND game_id = ${sqlText(game.id)} ORDER BY number_seq DESC LIMIT 1 OFFSET 2`,
        )
        return { accountId: first, expected: { kind: 'stock', actorId: dealerActor, game: '动态游戏', detail: '导入 3 个账号' } }
      },
    ],
    [
      'a recovery completed into stock',
      async () => {
        const a = account(w, { recoveryStatus: '回收中' })
        await ok(act(w.dealer, a.id, 'recovery-complete'))
        return { accountId: a.id, expected: { kind: 'stock', actorId: dealerActor, game: '交易测试游戏' } }
      },
    ],
    [
      'a sale that withdraws two other stores',
      async () => {
        const a = account(w, { status: '已上架' })
        const la = listing(w, a.id, w.stores.a)
        listing(w, a.id, w.stores.b)
        listing(w, a.id, w.stores.c)
        await ok(act(w.dealer, a.id, 'sell', { listingId: la }))
        return { accountId: a.id, expected: { kind: 'saleDelist', system: true, count: 2, actorId: undefined } }
      },
    ],
    [
      'a sale completed',
      async () => {
        const a = account(w, { status: '已上架', costCents: 5000 })
        await ok(act(w.dealer, a.id, 'sell', { listingId: listing(w, a.id, w.stores.a) }))
        await ok(act(w.dealer, a.id, 'sale-complete', { salePrice: '300.00', orderNo: `NO-${a.number}` }))
        return { accountId: a.id, expected: { kind: 'sold', actorId: dealerActor, store: '螃蟹一店', detail: '成交价 ¥300.00' } }
      },
    ],
    [
      'an after-sale opened and handled',
      async () => {
        const a = account(w, { status: '已上架', costCents: 5000 })
        await ok(act(w.dealer, a.id, 'sell', { listingId: listing(w, a.id, w.stores.a) }))
        await ok(act(w.dealer, a.id, 'sale-complete', { salePrice: '200.00', orderNo: `NO-${a.number}` }))
        await ok(act(w.dealer, a.id, 'after-sale-open', { reasonId: 'as-lost' }))
        const opened = await newest()
        expect(opened).toMatchObject({ kind: 'afterSale', actorId: dealerActor, accountId: a.id, detail: '账号找回' })
        const order = sql(w.svc, `SELECT id FROM after_sale_orders WHERE account_id = ${sqlText(a.id)}`)
        await ok(
          w.dealer.post(
            `/after-sale-orders/${order}/handle`,
            { finish: true, plan: '部分赔偿', amount: '20.00' },
            { 'Idempotency-Key': randomUUID() },
          ),
        )
        return { accountId: a.id, expected: { kind: 'afterSaleDone', actorId: dealerActor, detail: '部分赔偿' } }
      },
    ],
  ]
  it.each(moments)('%s writes one entry', async (_name, run) => {
    const before = entryCount()
    const { accountId, expected } = await run()
    const item = await newest()
    const number = sql(w.svc, `SELECT number FROM game_accounts WHERE id = ${sqlText(accountId)}`)
    expect(item).toMatchObject({ accountId, accountNumber: number })
    for (const [k, v] of Object.entries(expected)) expect([k, item[k]]).toEqual([k, v])
    expect(Date.now() - Date.parse(item.at)).toBeLessThan(60_000)
    // The after-sale case also sold the account and opened the order.
    expect(entryCount() - before).toBe(expected.kind === 'afterSaleDone' ? 3 : 1)
  })

  it('writes nothing for a refused action', async () => {
    const a = account(w, { status: '待上架' })
    const before = entryCount()
    expect((await act(w.dealer, a.id, 'sell', { listingId: 'nope' })).status).toBe(409)
    expect((await act(w.dealer, a.id, 'sale-complete', { salePrice: '1.00', orderNo: 'x' })).status).toBe(409)
    expect(entryCount()).toBe(before)
  })
})

describe('reading the feed', () => {
  it('pages 45 entries as 20, 20 and 5 and names only the actors of each page', async () => {
    const t = await registerTenant(w.svc, w.operator)
    const me = await ok(t.client.get('/auth/me'))
    // Five older entries by an employee, then forty by the boss.
    const clerkName = `clerk${randomBytes(3).toString('hex')}`
    const dept = await ok(t.client.post('/departments', { name: '采购部', parentId: '', enabled: true }))
    await ok(
      t.client.postEncrypted('/employees', {
        name: '小李',
        displayName: '小李',
        enabled: true,
        departmentId: dept.id,
        username: clerkName,
        password: 'Pw-clerk-123456',
        roles: [],
      }),
    )
    const clerk = await signIn(w.svc, clerkName, 'Pw-clerk-123456')
    const clerkActor = (await ok(clerk.get('/auth/me'))).actorId
    const rows = Array.from({ length: 45 }, (_, i) => {
      const who = i < 5 ? clerkActor : me.actorId
      const at = new Date(Date.UTC(2026, 10, 1, 8, 0, i % 40 === 0 ? 0 : i)).toISOString()
      return `(${sqlText(`E${String(i).padStart(3, '0')}${randomBytes(3).toString('hex')}`)}, ${sqlText(t.tenantId)}, 'stock', ${sqlText(at)}, ${sqlText(who)}, 0, 'acc', 'A0001', '游戏', '', NULL, '', '2026-11-01T00:00:00.000Z')`
    })
    sql(
      w.svc,
      `INSERT INTO activity_events (id, tenant_id, kind, at, actor_id, system, account_id, account_number, game_name, store_name, count, detail, created_at)
       VALUES ${rows.join(', ')}`,
    )
    const seen: string[] = []
    const sizes: number[] = []
    let cursor: string | undefined
    const actorSets: string[][] = []
    do {
      const page = await feed(t.client, cursor)
      sizes.push(page.items.length)
      seen.push(...page.items.map((x: any) => x.id))
      actorSets.push(Object.keys(page.actors).sort())
      for (const x of page.items) expect(page.actors[x.actorId]).toBeDefined()
      cursor = page.nextCursor
      if (sizes.length === 3) expect(cursor).toBeUndefined()
    } while (cursor)
    expect(sizes).toEqual([20, 20, 5])
    expect(new Set(seen).size).toBe(45)
    // Newest first by (at, id), also across entries of the same instant.
    const order = sql(w.svc, `SELECT id FROM activity_events WHERE tenant_id = ${sqlText(t.tenantId)} ORDER BY at DESC, id DESC`).split(
      '\n',
    )
    expect(seen).toEqual(order)
    expect(actorSets[0]).toEqual([me.actorId])
    expect(actorSets[2]).toEqual([clerkActor, me.actorId].sort())
    const lastPage = await feed(t.client, Buffer.from(`2026-11-01T08:00:04.000Z|E004`).toString('base64url'))
    expect(lastPage.actors[clerkActor]).toEqual({ name: '小李', avatar: expect.any(String) })
    // Another tenant's entries never appear.
    expect((await feed()).items.some((x: any) => seen.includes(x.id))).toBe(false)
  })

  const badCursors = ['!!!', Buffer.from('no-bar').toString('base64url'), Buffer.from('yesterday|E1').toString('base64url'), '']
  it.each(badCursors)('refuses the malformed cursor %j', async (cursor) => {
    const r = await w.dealer.get(`/workbench/activities?cursor=${encodeURIComponent(cursor)}`)
    expect([r.status, r.body.message]).toEqual([400, '参数 cursor 格式不正确'])
  })

  it('purges entries older than 180 days with the daily job', async () => {
    const t = await registerTenant(w.svc, w.operator)
    const day = 86_400_000
    for (const [id, age] of [
      ['old', 181 * day],
      ['kept', 179 * day],
    ] as const)
      sql(
        w.svc,
        `INSERT INTO activity_events (id, tenant_id, kind, at, actor_id, system, account_id, account_number, game_name, store_name, count, detail, created_at)
         VALUES (${sqlText(id + randomBytes(3).toString('hex'))}, ${sqlText(t.tenantId)}, 'stock', ${sqlText(new Date(Date.now() - age).toISOString())}, '', 1, '', '', '', '', NULL, '', '2026-01-01T00:00:00.000Z')`,
      )
    await w.svc.runJobs()
    expect((await feed(t.client)).items.map((x: any) => x.id.slice(0, 4))).toEqual(['kept'])
  })
})

describe('who may read', () => {
  it('answers 403 without dashboard.view and in the platform workspace', async () => {
    const clerk = await employee(w, ['account.view'])
    for (const path of ['/workbench/activities', '/workbench/todos', '/workbench?range=today']) {
      expect([path, (await clerk.get(path)).status]).toEqual([path, 403])
      expect([path, (await w.operator.get(path)).status]).toEqual([path, 403])
    }
  })
})
