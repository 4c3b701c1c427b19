// What a failing database looks like from outside: failed statements are
// logged without the values bound to them, and an unreachable database is a
// temporary outage (503), never a fault (500).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { backendName, dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let dealer: Client

beforeAll(async () => {
  svc = await startService({ args: ['--slow-sql-ms', '0'] })
  const { client: operator } = await signInOperator(svc)
  dealer = (await registerTenant(svc, operator)).client
})
afterAll(async () => { await svc?.cleanup() })

const refuseInserts = backendName === 'postgresql'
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
  })
})
