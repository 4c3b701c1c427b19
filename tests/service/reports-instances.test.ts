// Two service instances on one PostgreSQL database running due jobs at the same moment: every
// due report is sent once, with one notice per recipient.
import { cpSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, type Service, signInOperator, startService } from './harness'

// Friday 2027-01-01 09:05 in Beijing: the latest occurrence of every report type has passed.
const env = { ORV_TEST_REPORTS_CLOCK: '2027-01-01T01:05:00.000Z' }
const onPostgres = Boolean(process.env.ORV_TEST_DATABASE)

let a: Service
let b: Service | undefined
let secondData = ''

beforeAll(async () => {
  if (!onPostgres) return
  a = await startService({ env })
  const operator = (await signInOperator(a)).client
  for (let i = 0; i < 9; i++) {
    const t = await registerTenant(a, operator)
    for (const type of ['daily', 'weekly', 'monthly', 'quarterly', 'half-yearly', 'yearly']) {
      const res = await t.client.put(`/report-subscriptions/${type}`, {
        enabled: true,
        sendTime: '09:00',
        roleIds: ['tenant_admin'],
        userIds: [],
      })
      if (res.status !== 200) throw new Error(res.text)
    }
  }
  // switched on long ago
  dbExec(a, `UPDATE report_subscriptions SET schedule_from = ''`, { settle: false })
  secondData = mkdtempSync(join(tmpdir(), 'orv-svc-'))
  cpSync(a.dataDir, secondData, { recursive: true })
  b = await startService({ env, dataDir: secondData, database: a.database, adminUsername: a.adminUsername, adminPassword: a.adminPassword })
}, 180_000)

afterAll(async () => {
  await b?.cleanup()
  await a?.cleanup()
  if (secondData) rmSync(secondData, { recursive: true, force: true })
})

describe.skipIf(!onPostgres)('two instances', () => {
  it('send each due report once, one notice per recipient', async () => {
    await Promise.all([a.runJobs(), b!.runJobs()])
    for (let i = 0; i < 100; i++) {
      if (dbExec(a, `SELECT COUNT(*) FROM report_sendings WHERE status = 'running'`, { settle: false }).trim() === '0') break
      await new Promise((r) => setTimeout(r, 100))
    }
    const sendings = dbExec(
      a,
      `SELECT COUNT(*), COUNT(DISTINCT scope || tenant_id || type || period_key), SUM(CASE WHEN status = 'success' THEN 1 ELSE 0 END) FROM report_sendings WHERE trigger = 'schedule'`,
      { settle: false },
    )
      .trim()
      .split('|')
      .map(Number)
    expect(sendings).toEqual([54, 54, 54])
    const notices = dbExec(a, `SELECT COUNT(*), COUNT(DISTINCT user_id || '/' || sending_id) FROM notices WHERE kind = 'report'`, {
      settle: false,
    })
      .trim()
      .split('|')
      .map(Number)
    expect(notices).toEqual([54, 54])
    // running due jobs again sends nothing more
    await Promise.all([a.runJobs(), b!.runJobs()])
    expect(dbExec(a, `SELECT COUNT(*) FROM report_sendings`, { settle: false }).trim()).toBe('54')
  })
})
