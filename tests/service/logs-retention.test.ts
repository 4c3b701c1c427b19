// The one retention job of the log tables: rows past their table's limit go, newer ones stay, the
// operation log goes by whole business days together with their day counts, and a large backlog
// goes in several small transactions while writes keep succeeding.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { backendName, dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let op: Client
let tenant: Client

const count = (sql: string) => Number(dbExec(svc, sql, { settle: false }).trim())
const hoursAgo = (h: number) => new Date(Date.now() - h * 3_600_000).toISOString()
const DAY = 86_400_000
const SHANGHAI = 8 * 3_600_000
// the start of the business day `n` days before today's
const dayStartAgo = (n: number) => new Date(Math.floor((Date.now() + SHANGHAI) / DAY) * DAY - SHANGHAI - n * DAY)
const localDate = (d: Date) => new Date(d.getTime() + SHANGHAI).toISOString().slice(0, 10)

beforeAll(async () => {
  svc = await startService({ args: ['--operation-log-retention-days', '30', '--log-retention-hours', '24'] })
  op = (await signInOperator(svc)).client
  tenant = (await registerTenant(svc, op, 'ret')).client
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('retention', () => {
  it('removes what is past each table limit and keeps the rest', async () => {
    // the oldest kept business day starts 30 days before today's start; a row a millisecond
    // before it goes, a row at it stays
    const keepFrom = new Date(Math.floor((Date.now() - 30 * DAY + SHANGHAI) / DAY) * DAY - SHANGHAI)
    const oldOp = new Date(keepFrom.getTime() - 1).toISOString()
    const keptOp = keepFrom.toISOString()
    dbExec(
      svc,
      `INSERT INTO operation_logs (id, source, operator_id, action, result, created_at) VALUES ('op-old', 'platform', 'u', '旧', 'success', ${sqlText(oldOp)}), ('op-kept', 'platform', 'u', '留', 'success', ${sqlText(keptOp)});
       INSERT INTO operation_log_days (day, scope, scope_key, n) VALUES (${sqlText(localDate(new Date(keepFrom.getTime() - 1)))}, 'all', '', 1), (${sqlText(localDate(keepFrom))}, 'all', '', 1);
       INSERT INTO slow_sql (id, sql_template, duration_ms, result, handling_status, created_at) VALUES ('sq-old', 'SELECT 1', 1, 'success', 'pending', ${sqlText(hoursAgo(25))}), ('sq-new', 'SELECT 1', 1, 'success', 'pending', ${sqlText(hoursAgo(23))});
       INSERT INTO platform_exchanges (id, created_at) VALUES ('ex-old', ${sqlText(hoursAgo(25))}), ('ex-new', ${sqlText(hoursAgo(23))});
       INSERT INTO platform_risk_records (id, created_at) VALUES ('rk-old', ${sqlText(hoursAgo(25))}), ('rk-new', ${sqlText(hoursAgo(23))});
       INSERT INTO trail_logs (id, created_at, kind, event) VALUES ('tr-old', ${sqlText(hoursAgo(25))}, 'session', '巡检有效'), ('tr-new', ${sqlText(hoursAgo(23))}, 'session', '巡检有效');
       INSERT INTO log_instances (instance_id, started_at, seen_at) VALUES ('gone', ${sqlText(hoursAgo(50))}, ${sqlText(hoursAgo(25))})`,
      { settle: false },
    )
    await svc.runJobs()
    const ids = (table: string) =>
      dbExec(svc, `SELECT id FROM ${table} WHERE id LIKE '%-old' OR id LIKE '%-new' OR id LIKE 'op-%' ORDER BY id`, { settle: false })
        .trim()
        .split('\n')
    expect(ids('operation_logs')).toEqual(['op-kept'])
    expect(ids('slow_sql')).toEqual(['sq-new'])
    expect(ids('platform_exchanges')).toEqual(['ex-new'])
    expect(ids('platform_risk_records')).toEqual(['rk-new'])
    expect(ids('trail_logs')).toEqual(['tr-new'])
    expect(count(`SELECT COUNT(*) FROM operation_log_days WHERE day < ${sqlText(localDate(keepFrom))}`)).toBe(0)
    expect(count(`SELECT COUNT(*) FROM operation_log_days WHERE day = ${sqlText(localDate(keepFrom))}`)).toBeGreaterThan(0)
    expect(count("SELECT COUNT(*) FROM log_instances WHERE instance_id = 'gone'")).toBe(0)
  })

  it('deletes a large backlog in several transactions while a write goes through', async () => {
    const fill =
      backendName === 'postgresql'
        ? `INSERT INTO slow_requests (id, method, path, status, duration_ms, result, handling_status, created_at) SELECT 'bl-' || g, 'GET', '/x', 200, 1, 'success', 'pending', ${sqlText(hoursAgo(48))} FROM generate_series(1, 200000) g`
        : `WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 200000) INSERT INTO slow_requests (id, method, path, status, duration_ms, result, handling_status, created_at) SELECT 'bl-' || n, 'GET', '/x', 200, 1, 'success', 'pending', ${sqlText(hoursAgo(48))} FROM s`
    dbExec(svc, fill, { settle: false })
    const before = svc.output().split('\n').length
    const running = svc.runJobs()
    // a write request made meanwhile succeeds
    const write = await tenant.post('/dictionary-items', { id: 'during-retention', label: '保留期间', type: 'guarantee' })
    expect(write.status).toBe(200)
    await running
    const commits = svc
      .output()
      .split('\n')
      .slice(before - 1)
      .filter((l) => l.includes('logs.retention: deleted') && l.includes('slow_requests'))
    expect(commits.length).toBeGreaterThan(1)
    expect(count("SELECT COUNT(*) FROM slow_requests WHERE id LIKE 'bl-%'")).toBe(0)
  })
})
