// The login-machine log upload: the operator's switch per tenant, the machine's NDJSON upload,
// the file list, search and reading, the retention job, and the operator's login-machine rows.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { connectAgent, pairDevice } from './agent-client'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let operatorName: string
const tenants: { id: string; name: string; client: Client; username: string; password: string }[] = []

const sql = (text: string) => dbExec(svc, text, { settle: false }).trim()
const quote = (s: string) => `'${s.replace(/'/g, "''")}'`

beforeAll(async () => {
  svc = await startService()
  ;({ client: operator } = await signInOperator(svc))
  const me = await operator.get('/auth/me')
  operatorName = me.body.displayName || me.body.username
  for (const suffix of ['lgb', 'lga']) {
    const t = await registerTenant(svc, operator, suffix)
    const name = sql(`SELECT name FROM tenants WHERE id = ${quote(t.tenantId)}`)
    tenants.push({ id: t.tenantId, name, client: t.client, username: t.username, password: t.password })
  }
})
afterAll(async () => {
  await svc?.cleanup()
})

const base = (tenantId: string) => `/saas/tenant-tasks/${encodeURIComponent(tenantId)}`

async function upload(token: string, body: string, contentType = 'application/x-ndjson') {
  const res = await fetch(`${svc.origin}/api/v1/agent/logs`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': contentType },
    body,
  })
  const text = await res.text()
  return { status: res.status, body: text ? JSON.parse(text) : undefined }
}

const line = (entry: Record<string, unknown>) => JSON.stringify(entry)
const ndjson = (entries: Record<string, unknown>[]) => entries.map(line).join('\n')

async function rows() {
  const res = await operator.get('/saas/tenant-tasks/agents')
  expect(res.status).toBe(200)
  return res.body as { items: any[]; required: boolean }
}

describe('upload window', () => {
  it('refuses any length but 10, 20, 30 or 40 minutes as a number', async () => {
    const t = tenants[0]
    for (const minutes of [15, '10', 10.5, 0, 50, -10, null, true, [10]]) {
      const res = await operator.post(`${base(t.id)}/log-upload`, { minutes })
      expect([res.status, res.body?.message], JSON.stringify(minutes)).toEqual([400, expect.any(String)])
      if (minutes !== null) expect(res.body.message).toBe('上报时长只能是 10、20、30 或 40 分钟')
    }
    expect((await rows()).items.find((r) => r.tenantId === t.id).logUpload).toBeUndefined()
    const unknown = await operator.post(`${base('no-such-tenant')}/log-upload`, { minutes: 10 })
    expect([unknown.status, unknown.body.message]).toEqual([404, '租户不存在'])
    // the tenant's own session never reaches the operator's switch
    expect((await t.client.post(`${base(t.id)}/log-upload`, { minutes: 10 })).status).toBe(403)
  })

  it('starts, renews and ends the window, each in the operation log', async () => {
    const t = tenants[0]
    const before = Date.now()
    expect((await operator.post(`${base(t.id)}/log-upload`, { minutes: 10 })).status).toBe(204)
    const first = (await rows()).items.find((r) => r.tenantId === t.id).logUpload
    expect(first.enabledBy).toBe(operatorName)
    const firstUntil = Date.parse(first.until)
    expect(firstUntil).toBeGreaterThanOrEqual(before + 10 * 60_000 - 2000)
    expect(firstUntil).toBeLessThanOrEqual(Date.now() + 10 * 60_000 + 2000)

    expect((await operator.post(`${base(t.id)}/log-upload`, { minutes: 40 })).status).toBe(204)
    const renewed = (await rows()).items.find((r) => r.tenantId === t.id).logUpload
    expect(Date.parse(renewed.until) - firstUntil).toBeGreaterThan(29 * 60_000)

    expect((await operator.delete(`${base(t.id)}/log-upload`)).status).toBe(204)
    expect((await rows()).items.find((r) => r.tenantId === t.id).logUpload).toBeUndefined()

    const actions = sql(`SELECT action FROM operation_logs WHERE action LIKE '%租户登录机日志上报%' ORDER BY created_at`)
    expect(actions.split('\n')).toEqual([
      `开启租户登录机日志上报 ${t.name} 10 分钟`,
      `开启租户登录机日志上报 ${t.name} 40 分钟`,
      `关闭租户登录机日志上报 ${t.name}`,
    ])
  })

  it('lists one row per tenant by name, without a machine that never connected', async () => {
    const answer = await rows()
    expect(answer.required).toBe(true)
    const names = answer.items.map((r) => r.tenantName)
    expect(names).toEqual([...names].sort())
    for (const t of tenants) {
      const row = answer.items.find((r) => r.tenantId === t.id)
      expect(row).toMatchObject({ tenantId: t.id, tenantName: t.name })
      expect(row.agent).toBeUndefined()
    }
    expect((await tenants[0].client.get('/saas/tenant-tasks/agents')).status).toBe(403)
  })
})

describe('uploaded files', () => {
  let token: string
  let otherToken: string
  const t = () => tenants[0]

  beforeAll(async () => {
    ;({ token } = await pairDevice(svc, tenants[0], 'pc-logs'))
    ;({ token: otherToken } = await pairDevice(svc, tenants[1], 'pc-other'))
  })

  it('tells the live machine at once and shows it on the tenant row', async () => {
    await operator.post(`${base(t().id)}/log-upload`, { minutes: 20 })
    const machine = await connectAgent(svc, token, { deviceName: 'pc-logs' })
    try {
      const welcome = machine.welcome
      const row = (await rows()).items.find((r) => r.tenantId === t().id)
      expect(welcome.logUpload).toEqual({ until: row.logUpload.until })
      expect(row.agent).toMatchObject({ online: true, deviceName: 'pc-logs', userName: expect.any(String) })
      expect(row.agent.lastSeenAt).toBeTruthy()

      await operator.post(`${base(t().id)}/log-upload`, { minutes: 30 })
      const renewed = await machine.next('logs.window')
      expect(renewed.until).toBe((await rows()).items.find((r) => r.tenantId === t().id).logUpload.until)
      expect(renewed.serverTime).toBeTruthy()
      await operator.delete(`${base(t().id)}/log-upload`)
      expect((await machine.next('logs.window')).until).toBeNull()
    } finally {
      machine.close()
    }
    await expect.poll(async () => (await rows()).items.find((r) => r.tenantId === t().id).agent.online).toBe(false)
  })

  it('refuses an upload outside the window', async () => {
    await operator.delete(`${base(t().id)}/log-upload`)
    const res = await upload(token, ndjson([{ id: 'a', at: Date.now(), level: 'info', message: 'x' }]))
    expect([res.status, res.body.message]).toEqual([409, '未开启日志上报'])
    // a window that has run out is closed as well
    await operator.post(`${base(t().id)}/log-upload`, { minutes: 10 })
    sql(`UPDATE agents SET log_until = '2020-01-01T00:00:00.000Z' WHERE owner = 'tenant:${t().id}'`)
    expect((await upload(token, ndjson([{ id: 'a', at: 1 }]))).status).toBe(409)
    expect((await upload('not-a-token', ndjson([{ id: 'a', at: 1 }]))).status).toBe(401)
  })

  it('refuses malformed lines and bodies, storing nothing', async () => {
    await operator.post(`${base(t().id)}/log-upload`, { minutes: 10 })
    const good = line({ id: 'ok', at: 1 })
    const cases: [string, string, number, RegExp][] = [
      ['not json', `${good}\n{oops`, 400, /第 2 行/],
      ['an array', `[1,2]`, 400, /第 1 行不是 JSON 对象/],
      ['at as text', line({ id: 'x', at: 'yesterday' }), 400, /at/],
      ['no at', line({ id: 'x' }), 400, /at/],
      ['message too long', line({ at: 1, message: '字'.repeat(4001) }), 400, /message/],
      ['detail too long', line({ at: 1, detail: 'd'.repeat(4001) }), 400, /detail/],
      ['51 fields', line({ at: 1, fields: Object.fromEntries(Array.from({ length: 51 }, (_, i) => [`k${i}`, 'v'])) }), 400, /fields/],
      ['nested field', line({ at: 1, fields: { a: { b: 1 } } }), 400, /fields/],
      ['message as number', line({ at: 1, message: 5 }), 400, /message/],
      ['empty', '\n\n', 400, /为空/],
    ]
    for (const [what, body, status, message] of cases) {
      const res = await upload(token, body)
      expect(res.status, what).toBe(status)
      expect(res.body.message, what).toMatch(message)
    }
    expect((await upload(token, good, 'application/json')).status).toBe(415)
    const big = await upload(token, `${good}\n${' '.repeat(8 * 1024 * 1024)}`)
    expect(big.status).toBe(413)
    expect(sql(`SELECT COUNT(*) FROM agent_log_files WHERE tenant_id = ${quote(t().id)}`)).toBe('0')
  })

  it('stores a file with its range, count and size, redacted', async () => {
    const at0 = Date.parse('2026-12-17T08:00:00.000Z')
    const entries = [
      {
        id: 'e2',
        at: at0 + 2000,
        level: 'warn',
        source: 'work',
        message: 'second',
        code: 'RW-1',
        deviceName: 'pc-logs',
        fields: { step: 'publish' },
      },
      { id: 'e1', at: at0, level: 'debug', source: 'channel', message: 'first', detail: '', code: '', fields: {} },
      {
        id: 'e3',
        at: at0 + 1000,
        level: 'error',
        source: 'login',
        message: '登录 13812345678 password=hunter2 身份证 11010519491231002X',
        detail: 'Cookie: sid=abc; token=def',
        code: 'RW-1',
        fields: { cookie: 'sid=abc', token: 'tk', password: 'pw', Authorization: 'Bearer x', phone: '13987654321', note: 'ok' },
      },
    ]
    const res = await upload(token, ndjson(entries) + '\n')
    expect(res.status).toBe(200)
    expect(res.body.count).toBe(3)
    expect(res.body.file).toMatch(/^\d{8}-\d{6}-[A-Za-z0-9]{1,8}-\d+\.ndjson$/)

    const list = await operator.get(`${base(t().id)}/logs`)
    expect(list.status).toBe(200)
    expect(list.body.matches).toBeUndefined()
    const file = list.body.items.find((f: any) => f.file === res.body.file)
    expect(file).toMatchObject({ deviceName: 'pc-logs', from: '2026-12-17T08:00:00.000Z', to: '2026-12-17T08:00:02.000Z', count: 3 })

    const read = await operator.get(`${base(t().id)}/logs/${encodeURIComponent(res.body.file)}`)
    expect(read.status).toBe(200)
    expect(read.body.file).toBe(res.body.file)
    const items = read.body.items
    expect(items.map((e: any) => [e.id, e.level])).toEqual([
      ['e2', 'warn'],
      ['e1', 'info'],
      ['e3', 'error'],
    ])
    // size is that of the stored NDJSON (one line per entry, no final line feed)
    expect(file.size).toBe(Buffer.byteLength(items.map((e: any) => JSON.stringify(e)).join('\n')))
    const e3 = items[2]
    expect(e3.fields).toEqual({
      cookie: '[已隐藏]',
      token: '[已隐藏]',
      password: '[已隐藏]',
      Authorization: '[已隐藏]',
      phone: '139****4321',
      note: 'ok',
    })
    expect(e3.message).toBe('登录 138****5678 password=[已隐藏] 身份证 110105********002X')
    expect(e3.detail).not.toMatch(/abc|def/)
    expect(items[1].deviceName).toBe('pc-logs') // the device's name when the line has none
    const stored = sql(`SELECT message || detail || fields FROM agent_log_entries WHERE tenant_id = ${quote(t().id)}`)
    expect(stored).not.toMatch(/hunter2|13812345678|sid=abc|"tk"/)
  })

  it('reads a file only by its key within the tenant', async () => {
    const mine = (await operator.get(`${base(t().id)}/logs`)).body.items[0].file
    for (const name of ['../../etc/passwd', '..%2F..%2Fetc%2Fpasswd', `..%2F${mine}`, 'orv.db', mine.toUpperCase()]) {
      const res = await operator.get(`${base(t().id)}/logs/${encodeURIComponent(name)}`)
      expect([res.status, res.body?.message], name).toEqual([404, '日志文件不存在或已过期'])
    }
    const other = await operator.get(`${base(tenants[1].id)}/logs/${encodeURIComponent(mine)}`)
    expect([other.status, other.body.message]).toEqual([404, '日志文件不存在或已过期'])
    expect((await tenants[0].client.get(`${base(t().id)}/logs`)).status).toBe(403)
  })

  it('searches by code and text, at most 500 matches newest first, with escaped patterns', async () => {
    const at0 = Date.parse('2026-12-16T00:00:00.000Z')
    const many = Array.from({ length: 620 }, (_, i) => ({ id: `m${i}`, at: at0 + i * 1000, message: `step ${i}`, code: 'TASK-900' }))
    expect((await upload(token, ndjson(many))).status).toBe(200)
    const odd = [
      { id: 'p', at: at0 - 5000, message: 'rate 100% reached', code: 'X' },
      { id: 'u', at: at0 - 4000, message: 'under_score here', code: 'Y', fields: { order: 'ORD-77' } },
      { id: 'q', at: at0 - 3000, message: 'plain text', code: 'Z' },
    ]
    const oddFile = (await upload(token, ndjson(odd))).body.file
    // another tenant's entries never match
    await operator.post(`${base(tenants[1].id)}/log-upload`, { minutes: 10 })
    expect((await upload(otherToken, ndjson([{ id: 'o', at: at0 + 999_999, code: 'TASK-900', message: 'other tenant' }]))).status).toBe(200)

    const search = async (code: string) => {
      const res = await operator.get(`${base(t().id)}/logs?code=${encodeURIComponent(code)}`)
      expect(res.status, code).toBe(200)
      return res.body as { items: any[]; matches: any[] }
    }
    const task = await search('  TASK-900  ')
    expect(task.matches).toHaveLength(500)
    expect(task.matches[0].entry.id).toBe('m619')
    const ats = task.matches.map((m) => m.entry.at)
    expect(ats).toEqual([...ats].sort((a, b) => b - a))
    expect(task.items).toHaveLength(1)
    expect(task.matches.every((m) => m.file === task.items[0].file)).toBe(true)

    const table: [string, string[]][] = [
      ['%', ['p']],
      ['_', ['u']],
      ['100%', ['p']],
      ['ORD-77', ['u']], // a field value
      ['Z', ['q']], // code equal
      ['PLAIN', ['q']], // letters regardless of case, on either back-end
      ['\\', []],
      ["' OR 1=1 --", []],
    ]
    for (const [code, ids] of table) {
      const res = await search(code)
      expect(res.matches.map((m) => m.entry.id).sort(), code).toEqual(ids.sort())
      expect(
        res.items.map((f) => f.file),
        code,
      ).toEqual(ids.length ? [oddFile] : [])
    }
  })

  it('is not swallowed by a task route and the retention job removes week-old files', async () => {
    const before = (await operator.get(`${base(t().id)}/logs`)).body.items
    expect(before.length).toBeGreaterThan(1)
    const old = before[before.length - 1].file
    sql(`UPDATE agent_log_files SET uploaded_at = '2020-01-01T00:00:00.000Z' WHERE file = ${quote(old)}`)
    await svc.runJobs()
    const after = (await operator.get(`${base(t().id)}/logs`)).body.items.map((f: any) => f.file)
    expect(after).not.toContain(old)
    expect(after).toHaveLength(before.length - 1)
    const gone = await operator.get(`${base(t().id)}/logs/${encodeURIComponent(old)}`)
    expect([gone.status, gone.body.message]).toEqual([404, '日志文件不存在或已过期'])
    expect(sql(`SELECT COUNT(*) FROM agent_log_entries e WHERE NOT EXISTS (SELECT 1 FROM agent_log_files f WHERE f.id = e.file_id)`)).toBe(
      '0',
    )
  })
})
