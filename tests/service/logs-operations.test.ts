// The operation log as the operator reads it: rows of real requests and a fixture over 40 business
// days, every filter's total equal to a COUNT run on the database, newest first, the same totals
// once the day counts are rolled up, keyset paging while rows arrive, refusals and rights.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { platformUser } from './platform-fixture'

let svc: Service
let op: Client
let tenantClient: Client
let tenantId = ''

// 40 business days (Asia/Shanghai) ending 20 days ago (inside the operation log's retention), rows at
// the edges of each day and inside it.
const DAY = 86_400_000
const SHANGHAI = 8 * 3_600_000
const firstDay = Math.floor((Date.now() + SHANGHAI) / DAY) * DAY - SHANGHAI - 60 * DAY
const dayStart = (i: number) => new Date(firstDay + i * DAY)
// "YYYY-MM-DD" of business day i
const localDate = (i: number) => new Date(firstDay + i * DAY + SHANGHAI).toISOString().slice(0, 10)
const iso = (d: Date) => d.toISOString()
const fixtureRows: { id: string; at: string; tenant: string; operator: string; action: string; source: string }[] = []
for (let i = 0; i < 40; i++) {
  const start = dayStart(i)
  const times = [0, 3_600_000 * 5 + 123, 86_400_000 - 1] // 00:00:00.000, 05:00:00.123, 23:59:59.999 local
  times.forEach((ms, j) => {
    const tenant = j === 1 ? '' : `t-fix-${i % 3}`
    fixtureRows.push({
      id: `0fix${String(i).padStart(3, '0')}${j}`,
      at: iso(new Date(start.getTime() + ms)),
      tenant,
      operator: `u-fix-${(i + j) % 4}`,
      source: tenant ? 'tenant' : 'platform',
      action: ['改价 100%', '编辑 a_b 字段', '路径 C:\\dir', '新增字典项 普通'][(i + j) % 4],
    })
  })
}

function dbCount(where: string): number {
  return Number(dbExec(svc, `SELECT COUNT(*) FROM operation_logs WHERE ${where}`, { settle: false }).trim())
}

beforeAll(async () => {
  svc = await startService()
  op = (await signInOperator(svc)).client
  const t = await registerTenant(svc, op, 'oplog')
  tenantClient = t.client
  tenantId = t.tenantId
  // real rows: a tenant's dictionary writes and an operator's change of a tenant
  expect((await tenantClient.post('/dictionary-items', { id: 'oplog-1', label: '担保一', type: 'guarantee' })).status).toBe(200)
  expect((await tenantClient.patch('/dictionary-items/oplog-1', { label: '担保二' })).status).toBe(200)
  expect(
    (await op.patchEncrypted(`/saas/tenants/${tenantId}`, { name: '日志租户', enabled: true, customerService: false })).status,
  ).toBeLessThan(300)
  const values = fixtureRows
    .map(
      (r) =>
        `(${sqlText(r.id)}, ${sqlText(r.source)}, ${sqlText(r.tenant)}, ${sqlText(r.operator)}, 'x', ${sqlText(r.action)}, 'success', '', ${sqlText(r.at)})`,
    )
    .join(', ')
  dbExec(
    svc,
    `INSERT INTO operation_logs (id, source, tenant_id, operator_id, operator_name, action, result, ip, created_at) VALUES ${values}`,
    { settle: false },
  )
})
afterAll(async () => {
  await svc?.cleanup()
})

const lit = (s: string) => sqlText(s)
// filter -> the same selection in SQL
const cases: { name: string; query: Record<string, string>; where: string }[] = [
  { name: 'no filter', query: {}, where: '1 = 1' },
  { name: 'keyword with %', query: { keyword: '100%' }, where: `action LIKE '%100\\%%' ESCAPE '\\'` },
  { name: 'keyword with _', query: { keyword: 'a_b' }, where: `action LIKE '%a\\_b%' ESCAPE '\\'` },
  { name: 'keyword with \\', query: { keyword: 'C:\\dir' }, where: `action LIKE '%C:\\\\dir%' ESCAPE '\\'` },
  { name: 'keyword _ alone matches no other character', query: { keyword: '_' }, where: `action LIKE '%\\_%' ESCAPE '\\'` },
  { name: 'operatorId', query: { operatorId: 'u-fix-1' }, where: `operator_id = 'u-fix-1'` },
  { name: 'tenantId', query: { tenantId: 't-fix-2' }, where: `tenant_id = 't-fix-2'` },
  {
    name: 'from and to at the exact milliseconds of rows',
    query: { from: iso(dayStart(3)), to: iso(new Date(dayStart(7).getTime() - 1)) },
    where: `created_at >= ${lit(iso(dayStart(3)))} AND created_at <= ${lit(iso(new Date(dayStart(7).getTime() - 1)))}`,
  },
  {
    name: 'to at 23:59:59.999 local, given with an offset',
    query: { to: `${localDate(4)}T23:59:59.999+08:00` },
    where: `created_at <= ${lit(iso(new Date(dayStart(5).getTime() - 1)))}`,
  },
  {
    name: 'range inside days',
    query: { from: iso(new Date(dayStart(2).getTime() + 3_600_000)), to: iso(new Date(dayStart(30).getTime() + 7_200_000)) },
    where: `created_at >= ${lit(iso(new Date(dayStart(2).getTime() + 3_600_000)))} AND created_at <= ${lit(iso(new Date(dayStart(30).getTime() + 7_200_000)))}`,
  },
  {
    name: 'tenantId and dates',
    query: { tenantId: 't-fix-0', from: iso(dayStart(10)), to: `${localDate(35)}T00:00:00Z` },
    where: `tenant_id = 't-fix-0' AND created_at >= ${lit(iso(dayStart(10)))} AND created_at <= '${localDate(35)}T00:00:00.000Z'`,
  },
  {
    name: 'operatorId and from only',
    query: { operatorId: 'u-fix-3', from: iso(new Date(dayStart(20).getTime() + 1)) },
    where: `operator_id = 'u-fix-3' AND created_at >= ${lit(iso(new Date(dayStart(20).getTime() + 1)))}`,
  },
  { name: 'both ids', query: { tenantId: 't-fix-1', operatorId: 'u-fix-2' }, where: `tenant_id = 't-fix-1' AND operator_id = 'u-fix-2'` },
  {
    name: 'keyword and tenant',
    query: { keyword: '字典', tenantId: 't-fix-1' },
    where: `action LIKE '%字典%' AND tenant_id = 't-fix-1'`,
  },
  { name: 'the real tenant', query: { tenantId: '__TENANT__' }, where: `tenant_id = '__TENANT__'` },
]

async function checkCases() {
  for (const c of cases) {
    const query = Object.fromEntries(Object.entries(c.query).map(([k, v]) => [k, v.replace('__TENANT__', tenantId)]))
    const res = await op.get(`/system-logs/operations?${new URLSearchParams({ ...query, pageSize: '100' })}`)
    expect(res.status, c.name).toBe(200)
    expect(res.body.total, c.name).toBe(dbCount(c.where.replace('__TENANT__', tenantId)))
    const keys = res.body.items.map((r: any) => `${r.createdAt} ${r.id}`)
    expect(keys, c.name).toEqual([...keys].sort().reverse())
    expect(res.body.items.length, c.name).toBe(Math.min(100, res.body.total))
  }
}

describe('operation log', () => {
  it('answers the rows of real requests with their fields', async () => {
    const res = await op.get(`/system-logs/operations?tenantId=${tenantId}`)
    expect(res.status).toBe(200)
    const actions = res.body.items.map((r: any) => r.action)
    expect(actions.some((a: string) => a.includes('oplog-1'))).toBe(true)
    const row = res.body.items[0]
    expect(Object.keys(row).sort()).toEqual(['action', 'createdAt', 'id', 'operatorId', 'result', 'source', 'tenantId'])
    expect(row).toMatchObject({ source: 'tenant', tenantId, result: 'success' })
    const platform = await op.get('/system-logs/operations?pageSize=100')
    expect(platform.body.items.some((r: any) => r.source === 'platform' && r.tenantId === '' && r.action.includes('租户'))).toBe(true)
  })

  it('filters with exact totals, newest first, before and after the day counts are rolled up', async () => {
    await checkCases()
    await svc.runJobs()
    expect(Number(dbExec(svc, 'SELECT COUNT(*) FROM operation_log_days', { settle: false }).trim())).toBeGreaterThan(40)
    await checkCases()
  }, 120_000)

  it('walks every page once while rows keep arriving; the first page shows the new rows', async () => {
    const seen: string[] = []
    const q = 'tenantId=t-fix-1&pageSize=7'
    const first = await op.get(`/system-logs/operations?${q}&page=1`)
    const total = first.body.total
    seen.push(...first.body.items.map((r: any) => r.id))
    for (let page = 2; seen.length < total; page++) {
      // a new row of the same filter arrives between the pages
      dbExec(
        svc,
        `INSERT INTO operation_logs (id, source, tenant_id, operator_id, action, result, created_at) VALUES ('zz-new-${page}', 'tenant', 't-fix-1', 'u-x', '新行', 'success', ${sqlText(new Date().toISOString())})`,
        { settle: false },
      )
      const res = await op.get(`/system-logs/operations?${q}&page=${page}`)
      expect(res.status).toBe(200)
      expect(res.body.items.length).toBeGreaterThan(0)
      seen.push(...res.body.items.map((r: any) => r.id))
    }
    expect(seen.length).toBe(total)
    expect(new Set(seen).size).toBe(total)
    expect(seen.some((id) => id.startsWith('zz-new'))).toBe(false)
    const again = await op.get(`/system-logs/operations?${q}&page=1`)
    expect(again.body.items[0].id).toMatch(/^zz-new/)
    // a jump to a page without a remembered boundary reads the same rows as walking there
    const other = (await platformUser(svc, op, ['platform.operation-logs.view'])).client
    const jumped = await other.get(`/system-logs/operations?tenantId=t-fix-0&pageSize=5&page=3`)
    const all = await op.get(`/system-logs/operations?tenantId=t-fix-0&pageSize=100`)
    expect(jumped.body.items.map((r: any) => r.id)).toEqual(all.body.items.slice(10, 15).map((r: any) => r.id))
  })

  it('refuses unknown parameters and malformed filters with their messages', async () => {
    const refusals: [string, number, string][] = [
      ['sortBy=createdAt', 400, '不支持的筛选条件：sortBy'],
      ['source=platform', 400, '不支持的筛选条件：source'],
      ['from=yesterday', 400, '时间格式不正确'],
      ['to=2025-13-01T00:00:00Z', 400, '时间格式不正确'],
      ['from=2025-03-02T00:00:00Z&to=2025-03-01T00:00:00Z', 400, '开始时间不能晚于结束时间'],
      ['pageSize=101', 400, 'pageSize'],
      ['page=0', 400, 'page'],
      [`keyword=${'字'.repeat(201)}`, 400, '筛选内容最多 200 字'],
      [`tenantId=${'a'.repeat(201)}`, 400, '筛选内容最多 200 字'],
    ]
    for (const [query, status, message] of refusals) {
      const res = await op.get(`/system-logs/operations?${query}`)
      expect(res.status, query).toBe(status)
      expect(res.body.message, query).toContain(message)
    }
    const ok = await op.get(`/system-logs/operations?keyword=${'字'.repeat(200)}&tenantId=%20%20`)
    expect(ok.status).toBe(200)
  })

  it('is refused without the view key and in a tenant workspace', async () => {
    const other = (await platformUser(svc, op, ['platform.tenants.view'])).client
    expect((await other.get('/system-logs/operations')).status).toBe(403)
    expect((await tenantClient.get('/system-logs/operations')).status).toBe(403)
  })
})
