// What the service records about itself: slow statements and slow requests
// (thresholds 0 here, so everything counts), never with values or queries.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, startService, type Service } from './harness'

let svc: Service

beforeAll(async () => {
  svc = await startService({ args: ['--slow-sql-ms', '0', '--slow-request-ms', '0'] })
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('slow logs', () => {
  it('records statement templates and route templates only', async () => {
    const { client: operator } = await signInOperator(svc)
    const { client } = await registerTenant(svc, operator, 'logs')
    await client.post('/dictionary-items', { id: 'secret-id-1', label: '秘密标签', type: 'guarantee' })
    await client.patch('/dictionary-items/secret-id-1', { label: '新标签' })
    await client.get('/dictionary-items?type=guarantee&page=1&pageSize=20')
    // the slow logs are written behind the answers: wait until the last request's row is there
    await expect
      .poll(() =>
        dbExec(svc, "SELECT COUNT(*) FROM slow_requests WHERE method = 'GET' AND path = '/dictionary-items'", { settle: false }).trim(),
      )
      .not.toBe('0')
    const sql = dbExec(svc, 'SELECT sql_template FROM slow_sql', { settle: false })
    expect(sql).toMatch(/FROM dictionary_items WHERE tenant_id = \?/)
    expect(sql).not.toContain('secret-id-1')
    expect(sql).not.toContain('秘密标签')
    expect(sql).not.toMatch(/INSERT INTO slow_/) // the writer's own inserts are not timed
    const requests = dbExec(
      svc,
      "SELECT method || ' ' || path || ' ' || status || ' ' || result || ' ' || handling_status FROM slow_requests",
      { settle: false },
    )
    expect(requests).toContain('PATCH /dictionary-items/{id} 200 success pending')
    expect(requests).toContain('GET /dictionary-items 200 success pending')
    expect(requests).not.toContain('secret-id-1')
    expect(requests).not.toContain('pageSize')
  })
})
