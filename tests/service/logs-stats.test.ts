// Request statistics per route template since the start, and the figures of several instances on
// one PostgreSQL database added up (statistics and lost records), whichever instance answers.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { backendName, dbExec, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let op: Client

beforeAll(async () => {
  svc = await startService()
  op = (await signInOperator(svc)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

const statOf = (body: any, method: string, path: string) => body.items.find((r: any) => r.method === method && r.path === path)

describe('request statistics', () => {
  it('counts a known series per route template, with failures, maximum, last time and start', async () => {
    const { client } = await registerTenant(svc, op, 'stats')
    const started = Date.now()
    for (const id of ['st-1', 'st-2', 'st-3']) await client.post('/dictionary-items', { id, label: id, type: 'guarantee' })
    for (const id of ['st-1', 'st-2']) await client.patch(`/dictionary-items/${id}`, { label: `${id}新` })
    // a route that fails: its table is away for two calls
    dbExec(svc, 'ALTER TABLE recent_pages RENAME TO recent_pages_away', { settle: false })
    const failed = [await op.get('/navigation/recent'), await op.get('/navigation/recent')]
    dbExec(svc, 'ALTER TABLE recent_pages_away RENAME TO recent_pages', { settle: false })
    expect(failed.map((r) => r.status)).toEqual([500, 500])
    expect((await op.get('/navigation/recent')).status).toBe(200)

    const res = await op.get('/system-logs/request-stats')
    expect(res.status).toBe(200)
    expect(Date.parse(res.body.since)).toBeLessThan(started)
    const patch = statOf(res.body, 'PATCH', '/dictionary-items/{id}')
    expect(patch).toMatchObject({ count: 2, failures: 0 })
    expect(patch.maxMs).toBeGreaterThanOrEqual(patch.avgMs)
    expect(patch.p95Ms).toBeLessThanOrEqual(patch.maxMs)
    expect(Date.parse(patch.lastAt)).toBeGreaterThanOrEqual(started)
    expect(statOf(res.body, 'POST', '/dictionary-items')).toMatchObject({ count: 3, failures: 0 })
    expect(statOf(res.body, 'GET', '/navigation/recent')).toMatchObject({ count: 3, failures: 2 })
    // route templates only, never an id
    expect(res.text).not.toContain('st-1')
    expect(res.body.items.every((r: any) => !r.path.includes('?'))).toBe(true)
  })

  it('needs the slow-request view key', async () => {
    const { client } = await registerTenant(svc, op, 'statsno')
    expect((await client.get('/system-logs/request-stats')).status).toBe(403)
  })
})

describe.runIf(backendName === 'postgresql')('two instances on one database', () => {
  let other: Service
  let first: Service
  afterAll(async () => {
    await other?.cleanup()
    await first?.cleanup()
  })

  it('adds up the statistics and the lost records whichever instance answers', async () => {
    const args = ['--slow-sql-ms', '0', '--log-queue-capacity', '1']
    first = await startService({ args })
    const a = (await signInOperator(first)).client
    other = await startService({
      args,
      database: first.database,
      dataDir: first.dataDir,
      adminUsername: first.adminUsername,
      adminPassword: first.adminPassword,
    })
    const b = await signIn(other, first.adminUsername, first.adminPassword)
    await Promise.all(Array.from({ length: 6 }, () => a.get('/saas/tenants')))
    await Promise.all(Array.from({ length: 4 }, () => b.get('/saas/tenants')))
    await first.runJobs()
    await other.runJobs()
    for (const client of [a, b]) {
      const stats = await client.get('/system-logs/request-stats')
      expect(statOf(stats.body, 'GET', '/saas/tenants').count).toBe(10)
    }
    const fromA = (await a.get('/system-logs/slow-sql')).body.dropped
    const fromB = (await b.get('/system-logs/slow-sql')).body.dropped
    const published = dbExec(first, 'SELECT dropped FROM log_instances ORDER BY instance_id', { settle: false })
      .trim()
      .split('\n')
      .map((t) => JSON.parse(t)['slow-sql'] ?? 0)
    expect(published.length).toBe(2)
    expect(published.every((n) => n > 0)).toBe(true)
    // each answer holds its own live count plus the other's published one: at least both published
    expect(fromA).toBeGreaterThanOrEqual(published[0] + published[1])
    expect(fromB).toBeGreaterThanOrEqual(published[0] + published[1])
  })
})
