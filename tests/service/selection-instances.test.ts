// Selection visits, one-off batches and scheduled rules with two instances on one PostgreSQL database.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomUUID } from 'node:crypto'
import { dbExec, sqlText, startService, testDatabase, type Client, type Service } from './harness'
import { insertAccounts, ok, selectionWorld, type SelectionWorld } from './selection-fixture'

let w: SelectionWorld
let b: Service
let dataB: string
let bossB: Client

const ago = (days: number) => new Date(Date.now() - days * 86400_000).toISOString()

describe.skipIf(!testDatabase)('two instances on one PostgreSQL database', () => {
  beforeAll(async () => {
    w = await selectionWorld()
    dataB = mkdtempSync(join(tmpdir(), 'orv-svc-b-'))
    copyFileSync(join(w.svc.dataDir, 'data.key'), join(dataB, 'data.key'))
    b = await startService({
      dataDir: dataB,
      database: w.svc.database,
      adminUsername: w.svc.adminUsername,
      adminPassword: w.svc.adminPassword,
    })
    bossB = b.client()
    bossB.cookies = new Map(w.boss.cookies)
  })
  afterAll(async () => {
    await b?.cleanup()
    await w?.svc.cleanup()
    rmSync(dataB, { recursive: true, force: true })
  })

  it('counts every visit answered by either instance', async () => {
    const code = (await ok(w.boss.put('/company/selection', { enabled: true, statuses: ['已上架'], gameIds: [w.game.id] }))).code
    let answered = 0
    for (let i = 0; i < 20; i++) {
      const client = i % 2 ? bossB : w.boss
      const res = await client.get(`/public/selection/pages/${code}`, { 'X-Orv-Visitor': `visitor-${i % 5}-abcdef` })
      if (res.status === 200) answered++
    }
    await new Promise((r) => setTimeout(r, 1500)) // the other instance writes within a second
    const s = await ok(w.boss.get('/selection/stats'))
    expect([s.total, s.visitors]).toEqual([answered, 5])
    expect((await ok(bossB.get('/selection/stats'))).total).toBe(answered)
  })

  it('lets exactly three of ten simultaneous batches run', async () => {
    insertAccounts(w, w.tenantId, [{ gameId: w.game.id, stockedAt: ago(10) }])
    const body = { gameIds: [w.game.id], amount: '1', waitDays: 7, minProfitRate: '0' }
    const answers = await Promise.all(
      Array.from({ length: 10 }, (_, i) =>
        (i % 2 ? bossB : w.boss).post('/auto-pricing/batches', body, { 'Idempotency-Key': randomUUID() }),
      ),
    )
    const statuses = answers.map((a) => a.status).sort()
    expect(statuses).toEqual([200, 200, 200, 409, 409, 409, 409, 409, 409, 409])
    expect((await ok(w.boss.get('/auto-pricing/batches'))).todayRuns).toBe(3)
  })

  it('runs a due rule once although both instances run their jobs', async () => {
    const [acc] = insertAccounts(w, w.tenantId, [{ gameId: w.game2.id, stockedAt: ago(10) }])
    const rule = await ok(
      w.boss.post('/auto-pricing/rules', {
        gameIds: [w.game2.id],
        waitDays: 7,
        percent: '10',
        minProfitRate: '0',
        runTime: '03:00',
        dailyLimit: 10,
      }),
    )
    dbExec(
      w.svc,
      `UPDATE pricing_rules SET next_run_at = ${sqlText(new Date(Date.now() - 60_000).toISOString())} WHERE id = ${sqlText(rule.id)}`,
      { settle: false },
    )
    await Promise.all([w.svc.runJobs(), b.runJobs()])
    const price = dbExec(w.svc, `SELECT selling_cents FROM game_accounts WHERE id = ${sqlText(acc)}`, { settle: false }).trim()
    expect(price).toBe('9000')
    const logs = dbExec(w.svc, `SELECT COUNT(*) FROM price_changes WHERE account_id = ${sqlText(acc)}`, { settle: false }).trim()
    expect(logs).toBe('1')
  })
})
