// Slow SQL and slow requests as the operator handles them: the lists and their filters, the
// handling status, the retest that never changes data, deletion of records that cannot be
// retested, rights on every action, and the per-kind lost-record counts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { backendName, dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { platformUser } from './platform-fixture'

const count = (svc: Service, sql: string) => Number(dbExec(svc, sql, { settle: false }).trim())

describe('slow logs recorded with thresholds 0', () => {
  let svc: Service
  let op: Client

  beforeAll(async () => {
    svc = await startService({ args: ['--slow-sql-ms', '0', '--slow-request-ms', '0'] })
    op = (await signInOperator(svc)).client
    const { client } = await registerTenant(svc, op, 'slow')
    await client.post('/dictionary-items', { id: 'slow-1', label: '慢', type: 'guarantee' })
    await client.get('/dictionary-items?type=guarantee')
    for (let i = 0; i < 200 && count(svc, "SELECT COUNT(*) FROM slow_requests WHERE path = '/dictionary-items'") === 0; i++)
      await new Promise((r) => setTimeout(r, 50))
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  it('lists each kind with its filters, notice figures and exact totals', async () => {
    const sql = await op.get('/system-logs/slow-sql?handlingStatus=pending')
    expect(sql.status).toBe(200)
    expect(sql.body).toMatchObject({ enabled: true, thresholdMs: 0, retentionHours: 168, dropped: 0 })
    expect(sql.body.items.every((r: any) => r.handlingStatus === 'pending' && typeof r.sql === 'string')).toBe(true)
    const cases: [string, string, string][] = [
      ['slow-sql', 'handlingStatus=unsupported', "handling_status = 'unsupported'"],
      ['slow-sql', 'keyword=dictionary_items', "sql_template LIKE '%dictionary_items%'"],
      ['slow-sql', 'minDurationMs=0', '1 = 1'],
      ['slow-sql', 'minDurationMs=100000', 'duration_ms >= 100000'],
      ['slow-sql', 'result=success', "result = 'success'"],
      ['slow-requests', 'keyword=/dictionary', "path LIKE '%/dictionary%'"],
      ['slow-requests', 'handlingStatus=pending&result=success', "handling_status = 'pending' AND result = 'success'"],
      ['slow-requests', `from=${new Date(Date.now() + 3_600_000).toISOString()}`, '1 = 0'],
      ['slow-requests', 'from=2020-01-01T00:00:00Z&to=2099-01-01T00:00:00%2B08:00', '1 = 1'],
    ]
    for (const [kind, query, where] of cases) {
      const res = await op.get(`/system-logs/${kind}?${query}&pageSize=100`)
      expect(res.status, query).toBe(200)
      const table = kind === 'slow-sql' ? 'slow_sql' : 'slow_requests'
      // rows keep arriving (every statement is slow here): the total lies between the counts around it
      expect(res.body.total, query).toBeLessThanOrEqual(count(svc, `SELECT COUNT(*) FROM ${table} WHERE ${where}`))
      expect(res.body.total, query).toBeGreaterThan(where === '1 = 0' || where.includes('100000') ? -1 : 0)
    }
    const req = await op.get('/system-logs/slow-requests?keyword=dictionary-items')
    const row = req.body.items.find((r: any) => r.path === '/dictionary-items')
    expect(row).toMatchObject({ method: 'GET', status: 200, result: 'success', handlingStatus: 'pending' })
    expect(row.durationMs).toBeGreaterThan(0)
    for (const [query, message] of [
      ['handlingStatus=done', '处理状态的取值无效'],
      ['minDurationMs=-1', '最小耗时的取值无效'],
      ['result=ok', '结果的取值无效'],
      ['operatorId=x', '不支持的筛选条件：operatorId'],
    ])
      expect((await op.get(`/system-logs/slow-sql?${query}`)).body.message, query).toBe(message)
  })

  it('toggles the status both ways, deletes only unsupported records, and logs each action', async () => {
    const pending = (await op.get('/system-logs/slow-sql?handlingStatus=pending')).body.items[0]
    const path = `/system-logs/slow-sql/${pending.id}`
    expect((await op.patch(`${path}/status`, { status: 'processed' })).status).toBe(204)
    expect(dbExec(svc, `SELECT handling_status FROM slow_sql WHERE id = ${sqlText(pending.id)}`, { settle: false }).trim()).toBe(
      'processed',
    )
    expect((await op.patch(`${path}/status`, { status: 'pending' })).status).toBe(204)
    expect(dbExec(svc, `SELECT handling_status FROM slow_sql WHERE id = ${sqlText(pending.id)}`, { settle: false }).trim()).toBe('pending')
    const bad = await op.patch(`${path}/status`, { status: 'unsupported' })
    expect([bad.status, bad.body.message]).toEqual([400, '处理状态只能是 pending 或 processed'])
    expect((await op.patch('/system-logs/slow-sql/nope/status', { status: 'pending' })).status).toBe(404)
    const del = await op.delete(path)
    expect([del.status, del.body.message]).toEqual([409, '只能删除无法复测的记录'])
    const unsupported = (await op.get('/system-logs/slow-sql?handlingStatus=unsupported')).body.items[0]
    expect((await op.delete(`/system-logs/slow-sql/${unsupported.id}`)).status).toBe(204)
    expect(count(svc, `SELECT COUNT(*) FROM slow_sql WHERE id = ${sqlText(unsupported.id)}`)).toBe(0)
    const actions = (await op.get('/system-logs/operations?keyword=慢 SQL 记录')).body.items.map((r: any) => r.action)
    expect(actions).toContain(`标记慢 SQL 记录 ${pending.id} 为已处理`)
    expect(actions).toContain(`标记慢 SQL 记录 ${pending.id} 为待处理`)
    expect(actions).toContain(`删除慢 SQL 记录 ${unsupported.id}`)
  })

  it('refuses every action to a holder of the view key alone', async () => {
    const viewer = (await platformUser(svc, op, ['platform.slow-sql.view', 'platform.slow-requests.view'])).client
    expect((await viewer.get('/system-logs/slow-sql')).status).toBe(200)
    const id = (await op.get('/system-logs/slow-requests')).body.items[0].id
    for (const kind of ['slow-sql', 'slow-requests']) {
      expect((await viewer.patch(`/system-logs/${kind}/${id}/status`, { status: 'processed' })).status).toBe(403)
      expect((await viewer.post(`/system-logs/${kind}/${id}/retest`)).status).toBe(403)
      expect((await viewer.delete(`/system-logs/${kind}/${id}`)).status).toBe(403)
    }
  })
})

describe('retest', () => {
  let svc: Service
  let op: Client
  const at = '2026-01-01T00:00:00.000Z'

  beforeAll(async () => {
    svc = await startService({ args: ['--slow-sql-ms', '50'] })
    op = (await signInOperator(svc)).client
    await registerTenant(svc, op, 'retest')
    const fill =
      backendName === 'postgresql'
        ? 'INSERT INTO retest_rows (n) SELECT g FROM generate_series(1, 5000) g'
        : 'WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 5000) INSERT INTO retest_rows (n) SELECT n FROM s'
    dbExec(svc, `CREATE TABLE retest_rows (n INTEGER); ${fill}`, { settle: false })
  })
  afterAll(async () => {
    await svc?.cleanup()
  })

  async function retestSql(template: string) {
    const id = `rt-${Math.random().toString(16).slice(2)}`
    dbExec(
      svc,
      `INSERT INTO slow_sql (id, sql_template, duration_ms, result, handling_status, created_at) VALUES (${sqlText(id)}, ${sqlText(template)}, 300, 'success', 'pending', '${at}')`,
      { settle: false },
    )
    const res = await op.post(`/system-logs/slow-sql/${id}/retest`)
    const row = dbExec(svc, `SELECT handling_status || '|' || last_test FROM slow_sql WHERE id = ${sqlText(id)}`, { settle: false }).trim()
    const [status, lastTest] = [row.slice(0, row.indexOf('|')), row.slice(row.indexOf('|') + 1)]
    return { id, res, status, lastTest: JSON.parse(lastTest) }
  }

  it('runs literal-free reads read-only and refuses everything else', async () => {
    const games = count(svc, 'SELECT COUNT(*) FROM games')
    const tenants = count(svc, 'SELECT COUNT(*) FROM tenants')
    const cases: [string, string, string, string?][] = [
      ['SELECT COUNT(*) FROM games', 'passed', 'processed'],
      ['  -- the whole table\n SELECT COUNT(*) FROM games;', 'passed', 'processed'],
      ['SELECT COUNT(*) FROM retest_rows a CROSS JOIN retest_rows b', 'slow', 'pending'],
      ['SELECT COUNT(*) FROM no_such_table', 'failed', 'pending', 'no_such_table'],
      ['SELECT * FROM games WHERE id = ?', 'unsupported', 'unsupported', '模板含绑定参数，原参数未记录'],
      ['UPDATE games SET name = name', 'unsupported', 'unsupported', '仅支持复测查询语句'],
      ['DELETE FROM games', 'unsupported', 'unsupported', '仅支持复测查询语句'],
      ['SELECT COUNT(*) FROM games; DELETE FROM tenants', 'unsupported', 'unsupported', '仅支持复测查询语句'],
      ['WITH gone AS (DELETE FROM games RETURNING id) SELECT COUNT(*) FROM gone', 'unsupported', 'unsupported', '仅支持复测查询语句'],
    ]
    for (const [template, result, status, message] of cases) {
      const { id, res, status: stored, lastTest } = await retestSql(template)
      expect(res.status, template).toBe(200)
      expect(res.body.result, template).toBe(result)
      expect(stored, template).toBe(status)
      expect(lastTest, template).toMatchObject({ result, at: expect.stringMatching(/Z$/) })
      if (result === 'unsupported') expect(lastTest.basis, template).toBe(message)
      else expect(lastTest.basis, template).toBe('只读事务执行模板')
      if (result === 'failed') expect(res.body.message, template).toMatch(new RegExp(`^执行失败：.*${message}`))
      if (result === 'passed') expect(res.body.durationMs, template).toBeLessThan(50)
      if (result === 'slow') expect(res.body.durationMs, template).toBeGreaterThanOrEqual(50)
      const label = { passed: '未超过阈值', slow: '仍然较慢', failed: '复测失败', unsupported: '无法复测' }[result]
      const log = await op.get(`/system-logs/operations?keyword=${encodeURIComponent(`复测慢 SQL 记录 ${id}`)}`)
      expect(
        log.body.items.map((r: any) => r.action),
        template,
      ).toEqual([`复测慢 SQL 记录 ${id}：${label}`])
    }
    expect(count(svc, 'SELECT COUNT(*) FROM games')).toBe(games)
    expect(count(svc, 'SELECT COUNT(*) FROM tenants')).toBe(tenants)
  })

  it('runs one retest of a record at a time', async () => {
    const id = 'rt-busy'
    dbExec(
      svc,
      `INSERT INTO slow_sql (id, sql_template, duration_ms, result, handling_status, created_at) VALUES ('${id}', 'SELECT COUNT(*) FROM retest_rows a CROSS JOIN retest_rows b', 300, 'success', 'pending', '${at}')`,
      { settle: false },
    )
    const both = await Promise.all([op.post(`/system-logs/slow-sql/${id}/retest`), op.post(`/system-logs/slow-sql/${id}/retest`)])
    const refused = both.find((r) => r.status !== 200)
    expect(both.map((r) => r.status).sort()).toEqual([200, 409])
    expect(refused?.body.message).toBe('该记录正在复测')
  })

  it('replays platform GETs without path parameters with the caller rights', async () => {
    const insert = (method: string, path: string) => {
      const id = `rq-${Math.random().toString(16).slice(2)}`
      dbExec(
        svc,
        `INSERT INTO slow_requests (id, method, path, status, duration_ms, result, handling_status, created_at) VALUES (${sqlText(id)}, '${method}', ${sqlText(path)}, 200, 1500, 'success', 'pending', '${at}')`,
        { settle: false },
      )
      return id
    }
    const cases: [string, string, string][] = [
      ['GET', '/saas/tenants', 'passed'],
      ['POST', '/saas/tenants', 'unsupported'],
      ['GET', '/saas/tenants/{id}', 'unsupported'],
      ['GET', '/dictionary-items', 'unsupported'],
      ['GET', '/saas/cs-callback', 'unsupported'],
      ['GET', '/no/such/route', 'unsupported'],
    ]
    for (const [method, path, result] of cases) {
      const id = insert(method, path)
      const res = await op.post(`/system-logs/slow-requests/${id}/retest`)
      expect([res.status, res.body.result], `${method} ${path}`).toEqual([200, result])
      if (result === 'unsupported') expect(res.body.message).toBe('仅支持复测无路径参数的平台查询接口')
      else {
        const lastTest = JSON.parse(dbExec(svc, `SELECT last_test FROM slow_requests WHERE id = ${sqlText(id)}`, { settle: false }))
        expect(lastTest.basis).toBe(`以当前账号重放 GET ${path}（不含原查询参数）`)
      }
    }
    // without platform.tenants.view the replay is refused as the caller would be
    const manager = (await platformUser(svc, op, ['platform.slow-requests.view', 'platform.slow-requests.manage'])).client
    const id = insert('GET', '/saas/tenants')
    const res = await manager.post(`/system-logs/slow-requests/${id}/retest`)
    expect(res.body.result).toBe('failed')
    expect(res.body.message).toMatch(/^重放返回 403：/)
  })
})

describe('lost records per kind', () => {
  it('counts a full queue under its own kind', async () => {
    const svc = await startService({ args: ['--slow-sql-ms', '0', '--slow-request-ms', '0', '--log-queue-capacity', '1'] })
    try {
      const op = (await signInOperator(svc)).client
      await Promise.all(Array.from({ length: 20 }, () => op.get('/saas/tenants')))
      const sql = await op.get('/system-logs/slow-sql')
      expect(sql.body.dropped).toBeGreaterThan(0)
      const requests = await op.get('/system-logs/slow-requests')
      const trail = await op.get('/system-logs/task-steps')
      expect(trail.body.dropped).toBe(0)
      // each answer counts its own kind only: a request runs several statements, so fewer requests
      // than statements were lost, although the request answer was read later
      expect(requests.body.dropped).toBeLessThan(sql.body.dropped)
    } finally {
      await svc.cleanup()
    }
  })
})
