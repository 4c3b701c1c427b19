// The purge of a large tenant (50,000 accounts with a screenshot, a listing and a task item each):
// a service killed in the middle of it finishes it after a restart, and two instances on one
// PostgreSQL database run it once.
import { cpSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterEach, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Service } from './harness'

const onPostgres = Boolean(process.env.ORV_TEST_DATABASE)
const ROWS = 50_000
const TABLES = ['game_accounts', 'account_screenshots', 'account_listings', 'platform_task_items']

const started: Service[] = []
const folders: string[] = []
afterEach(async () => {
  for (const s of started.splice(0).reverse()) await s.cleanup()
  for (const f of folders.splice(0)) rmSync(f, { recursive: true, force: true })
})

const sql = (svc: Service, text: string) => dbExec(svc, text, { settle: false }).trim()

// A tenant with ROWS accounts, each with a screenshot, a listing and a task item, written in the
// database (the same statements on both back-ends); deleted, and its purge ordered.
async function largeTenantToPurge(svc: Service) {
  const { client: operator, password } = await signInOperator(svc)
  const t = await registerTenant(svc, operator)
  const tid = sqlText(t.tenantId)
  const now = "'2026-01-01T00:00:00.000Z'"
  const numbers = `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ROWS})`
  sql(
    svc,
    `${numbers} INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, uid, bound_phone, notes, status, account_status, product_title)
     SELECT 'pa' || i, ${tid}, 'P' || i, i, ${now}, ${now}, 'g1', 'login' || i, 'login' || i, '', '', '', '已上架', '正常', '号' || i FROM n`,
  )
  sql(
    svc,
    `${numbers} INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, sort_index, mime_type, byte_size, sha256, data, created_at)
     SELECT 'ps' || i, ${tid}, 'pa' || i, 'cover', 0, 'image/png', 1, 'x', '', ${now} FROM n`,
  )
  sql(
    svc,
    `${numbers} INSERT INTO account_listings (id, tenant_id, account_id, created_at) SELECT 'pl' || i, ${tid}, 'pa' || i, ${now} FROM n`,
  )
  sql(
    svc,
    `${numbers} INSERT INTO platform_task_items (id, tenant_id, task_id, subtask_id, store_id, account_id, mode, status, updated_at)
     SELECT 'pi' || i, ${tid}, 'pt', 'pst', 'store', 'pa' || i, 'delist', '已取消', ${now} FROM n`,
  )
  const tenant = ((await operator.get('/saas/tenants')).body.items as any[]).find((x) => x.id === t.tenantId)
  const deleted = await operator.postEncrypted(`/saas/tenants/${t.tenantId}/delete`, { confirmName: tenant.name, password })
  expect(deleted.status, deleted.text).toBe(204)
  const purge = await operator.postEncrypted(`/saas/tenants/${t.tenantId}/purge`, { confirmName: tenant.name, password })
  expect(purge.status, purge.text).toBe(204)
  return { tenantId: t.tenantId, name: tenant.name as string }
}

const left = (svc: Service, tenantId: string) =>
  TABLES.map((table) => Number(sql(svc, `SELECT COUNT(*) FROM ${table} WHERE tenant_id = ${sqlText(tenantId)}`)))
const completions = (svc: Service, name: string) =>
  Number(sql(svc, `SELECT COUNT(*) FROM operation_logs WHERE action LIKE ${sqlText(`彻底删除租户完成 ${name}（%`)}`))

// A second service on the first one's database, with a copy of its data folder (its keys).
async function sameDatabase(svc: Service, dataDir?: string): Promise<Service> {
  const dir = dataDir ?? mkdtempSync(join(tmpdir(), 'orv-svc-'))
  if (!dataDir) {
    cpSync(svc.dataDir, dir, { recursive: true })
    folders.push(dir)
  }
  const other = await startService({
    dataDir: dir,
    database: svc.database,
    adminUsername: svc.adminUsername,
    adminPassword: svc.adminPassword,
  })
  started.push(other)
  return other
}

describe('purge of a large tenant', () => {
  it('finishes after the service is killed in the middle of it and started again', { timeout: 240_000 }, async () => {
    const a = await startService()
    started.push(a)
    const { tenantId, name } = await largeTenantToPurge(a)

    a.proc.kill('SIGUSR1') // run the due jobs now, the purge among them
    const deadline = Date.now() + 60_000
    while (['', '{}'].includes(sql(a, `SELECT purge_progress FROM tenants WHERE id = ${sqlText(tenantId)}`))) {
      if (Date.now() > deadline) throw new Error('the purge did not start')
      await new Promise((r) => setTimeout(r, 20))
    }
    await a.stop('SIGKILL')
    // killed in the middle: the tenant and some of its rows are still there
    expect(sql(a, `SELECT purge_state FROM tenants WHERE id = ${sqlText(tenantId)}`)).toBe('running')
    expect(left(a, tenantId).reduce((x, y) => x + y)).toBeGreaterThan(0)

    const b = await startService({
      dataDir: a.dataDir,
      database: a.database,
      adminUsername: a.adminUsername,
      adminPassword: a.adminPassword,
    })
    started.push(b)
    // the dead instance's claim runs out (30 s) before another takes the purge over
    sql(b, `UPDATE tenants SET purge_claim_until = '2000-01-01T00:00:00.000Z' WHERE id = ${sqlText(tenantId)}`)
    await b.runJobs()
    expect(sql(b, `SELECT COUNT(*) FROM tenants WHERE id = ${sqlText(tenantId)}`)).toBe('0')
    expect(left(b, tenantId)).toEqual([0, 0, 0, 0])
    expect(completions(b, name)).toBe(1)
  })

  it.skipIf(!onPostgres)('runs once when two instances share the database', { timeout: 240_000 }, async () => {
    const a = await startService()
    started.push(a)
    const { tenantId, name } = await largeTenantToPurge(a)
    const b = await sameDatabase(a)
    await Promise.all([a.runJobs(), b.runJobs()])
    expect(left(a, tenantId)).toEqual([0, 0, 0, 0])
    expect(sql(a, `SELECT COUNT(*) FROM tenants WHERE id = ${sqlText(tenantId)}`)).toBe('0')
    expect(completions(a, name)).toBe(1)
  })
})
