// What a failing database looks like from outside: failed statements are
// logged without the values bound to them, and an unreachable database is a
// temporary outage (503), never a fault (500).
import { execFileSync, spawn } from 'node:child_process'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { backendName, dbExec, testDatabase, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let dealer: Client

beforeAll(async () => {
  svc = await startService({ args: ['--slow-sql-ms', '0'] })
  const { client: operator } = await signInOperator(svc)
  dealer = (await registerTenant(svc, operator)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

const refuseInserts =
  backendName === 'postgresql'
    ? `CREATE FUNCTION refuse_insert() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused by the test fixture'; END $$;
     CREATE TRIGGER refuse_insert BEFORE INSERT ON departments FOR EACH ROW EXECUTE FUNCTION refuse_insert()`
    : `CREATE TRIGGER refuse_insert BEFORE INSERT ON departments BEGIN SELECT RAISE(ABORT, 'refused by the test fixture'); END`

describe('failed statements', () => {
  it('are logged with the statement and its parameter positions, never the bound values', async () => {
    dbExec(svc, refuseInserts)
    const keyword = 'Kw13912345678'
    const res = await dealer.post('/departments', { name: `部门${keyword}`, parentId: '', enabled: true })
    expect(res.status).toBe(500)
    const log = svc.output()
    expect(log).toContain(res.body.requestId)
    expect(log).toMatch(/refused by the test fixture.*statement: INSERT INTO departments .*parameters \?1\.\.\?\d+/)
    expect(log).not.toContain(keyword)
    // The department really was not stored, and the slow-statement record holds no value either.
    const list = await dealer.get('/departments')
    expect(JSON.stringify(list.body)).not.toContain(keyword)
    const search = await dealer.get(`/game-accounts?q=${keyword}`)
    expect(search.status).toBe(200)
    await new Promise((r) => setTimeout(r, 300))
    const recorded = dbExec(svc, 'SELECT sql_template FROM slow_sql', { settle: false })
    expect(recorded).toContain('departments')
    expect(recorded).not.toContain(keyword)
    dbExec(svc, backendName === 'postgresql' ? 'DROP TRIGGER refuse_insert ON departments' : 'DROP TRIGGER refuse_insert')
  })
})

// On the cluster's own database: the service's database is the one under test.
function cluster(sql: string) {
  execFileSync('psql', [testDatabase, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql], { stdio: 'pipe' })
}

describe.skipIf(backendName !== 'postgresql')('a PostgreSQL outage', () => {
  it('answers 503 with Retry-After while the database cannot be reached, and recovers at once', async () => {
    const name = new URL(svc.database).pathname.slice(1)
    const dropConnections = `SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '${name}'`
    // A restart: every pooled connection is gone, the next requests open new ones.
    cluster(dropConnections)
    for (let i = 0; i < 6; i++) expect((await dealer.get('/departments')).status).toBe(200)

    // The database refuses connections: reads and writes are temporary failures, not faults.
    cluster(`ALTER DATABASE ${name} ALLOW_CONNECTIONS false`)
    cluster(dropConnections)
    try {
      const answers = await Promise.all([
        dealer.get('/departments'),
        dealer.get('/game-accounts'),
        dealer.post('/departments', { name: '停机时', parentId: '', enabled: true }),
      ])
      for (const res of answers) {
        expect(res.status).toBe(503)
        expect(res.headers.get('retry-after')).toMatch(/^\d+$/)
        expect(res.body).toMatchObject({ code: 'DATABASE_UNAVAILABLE', message: expect.stringMatching(/[\u4e00-\u9fff]/) })
      }
    } finally {
      cluster(`ALTER DATABASE ${name} ALLOW_CONNECTIONS true`)
    }
    const after = await dealer.post('/departments', { name: '恢复后', parentId: '', enabled: true })
    expect(after.status).toBe(200)
    const names = (await dealer.get('/departments')).body.items.map((d: { name: string }) => d.name)
    expect(names).toContain('恢复后')
    expect(names).not.toContain('停机时')
  })
})

describe.skipIf(backendName !== 'sqlite')('a SQLite database locked by another program', () => {
  it('answers a write 503 with Retry-After once the wait for the lock runs out, and works after', async () => {
    // A service of its own: the slow-statement log of the other one writes all the time and would queue first.
    const own = await startService()
    const { client: operator } = await signInOperator(own)
    const dealer = (await registerTenant(own, operator)).client
    // Another process holds the write lock (an uncommitted write) longer than the service waits (10 s).
    const holder = spawn(
      'sqlite3',
      [
        '-cmd',
        'BEGIN EXCLUSIVE',
        '-cmd',
        "INSERT INTO counters (name, value) VALUES ('lock-holder', 1)",
        join(own.dataDir, 'orv.db'),
        '.system sleep 14',
      ],
      { stdio: 'ignore' },
    )
    const done = new Promise((r) => holder.once('exit', r))
    await new Promise((r) => setTimeout(r, 300))
    const res = await dealer.post('/departments', { name: '锁定时', parentId: '', enabled: true })
    expect(res.status).toBe(503)
    expect(res.headers.get('retry-after')).toMatch(/^\d+$/)
    expect(res.body.code).toBe('DATABASE_UNAVAILABLE')
    await done
    expect((await dealer.post('/departments', { name: '解锁后', parentId: '', enabled: true })).status).toBe(200)
    const names = (await dealer.get('/departments')).body.items.map((d: { name: string }) => d.name)
    expect(names).not.toContain('锁定时')
    await own.cleanup()
  }, 40_000)
})
