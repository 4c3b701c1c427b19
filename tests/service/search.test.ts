// The global search over real HTTP: the accounts group over the search terms kept by triggers,
// the organisation group, permissions per group, and the operator's tenants and accounts.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes, randomUUID } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let dealer: Client
let other: Client
let tenantA: string
let tenantB: string
let code: string
const ids: Record<string, string> = {}

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

const sql = (statement: string) => dbExec(svc, statement, { settle: false }).trim()

async function account(c: Client, gameId: string, values: Record<string, unknown>) {
  const body = { gameId, loginAccount: `x${randomBytes(4).toString('hex')}`, ...values }
  return (await ok(c.postEncrypted('/game-accounts', body, { 'Idempotency-Key': randomUUID() }))).id as string
}

const group = (res: any, id: string) => res.groups.find((g: any) => g.id === id)

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const game = await ok(
    operator.post('/games', {
      name: '搜索游戏',
      code: 'SSYX',
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    }),
  )
  const a = await registerTenant(svc, operator, `sa${randomBytes(2).toString('hex')}`)
  dealer = a.client
  tenantA = a.tenantId
  const b = await registerTenant(svc, operator, `sb${randomBytes(2).toString('hex')}`)
  other = b.client
  tenantB = b.tenantId
  code = sql(`SELECT code FROM tenants WHERE id = '${tenantA}'`)
  // Twelve accounts: the twelfth is A00012; seven share the login prefix "bulk".
  for (let i = 1; i <= 12; i++) {
    const values: Record<string, unknown> = {}
    if (i <= 7) values.loginAccount = i === 7 ? 'bulk' : `bulk${i}`
    if (i === 8) values.boundPhone = '13900001111'
    if (i === 9) values.loginAccount = 'ZhangSan01'
    ids[i] = await account(dealer, game.id, values)
  }
  ids.other = await account(other, game.id, { loginAccount: 'zhangsan99' })
  sql(
    `INSERT INTO account_listings (id, tenant_id, account_id, external_code, external_id, created_at) VALUES ('l1', '${tenantA}', '${ids[10]}', 'XY-778', 'EXT9001', '2026-01-01T00:00:00.000Z')`,
  )
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('tenant search', () => {
  it('finds accounts by number, digits, login, phone and listing code, exact first', async () => {
    const cases: [string, string[], number?][] = [
      ['A00012', ['A00012']],
      ['a00012', ['A00012']],
      ['Ａ００012', ['A00012']], // full-width typed
      ['12', ['A00012']],
      ['00012', ['A00012']],
      ['zhangs', ['A00009']],
      ['1390000', ['A00008']],
      ['xy-7', ['A00010']],
      ['ext90', ['A00010']],
      ['bulk', ['A00007'], 7], // the exact login first; true total, five items
    ]
    for (const [q, first, total] of cases) {
      const res = await ok(dealer.get(`/search?q=${encodeURIComponent(q)}`))
      const accounts = group(res, 'accounts')
      expect(accounts, q).toBeDefined()
      expect(accounts.label).toBe('账号')
      expect(
        accounts.items.slice(0, first.length).map((i: any) => i.label.split(' · ')[0]),
        q,
      ).toEqual(first)
      expect(accounts.items.length).toBeLessThanOrEqual(5)
      if (total !== undefined) {
        expect(accounts.total, q).toBe(total)
        expect(accounts.items).toHaveLength(5)
      }
    }
    const hit = group(await ok(dealer.get('/search?q=A00012')), 'accounts').items[0]
    expect(hit).toEqual({
      id: ids[12],
      label: 'A00012 · 搜索游戏',
      description: '待上架',
      path: `/accounts?accountId=${ids[12]}`,
      match: 'A00012',
      icon: 'user-round',
    })
  })

  it("keeps the terms in step with the rows and never shows another tenant's account", async () => {
    const find = async (c: Client, q: string) => group(await ok(c.get(`/search?q=${q}`)), 'accounts')?.total ?? 0
    expect(await find(dealer, 'zhangsan')).toBe(1)
    expect(await find(other, 'zhangsan')).toBe(1)
    sql(`UPDATE account_listings SET external_code = 'QQ-1' WHERE id = 'l1'`)
    expect(await find(dealer, 'xy-7')).toBe(0)
    expect(await find(dealer, 'qq-1')).toBe(1)
    sql(`DELETE FROM account_listings WHERE id = 'l1'`)
    expect(await find(dealer, 'qq-1')).toBe(0)
    sql(`UPDATE game_accounts SET bound_phone = '13800002222' WHERE id = '${ids[8]}'`)
    expect(await find(dealer, '1390000')).toBe(0)
    expect(await find(dealer, '1380000')).toBe(1)
  })

  it('ranks a short prefix with thousands of matches the same way: exact first, then the most recent', async () => {
    const actor = sql(`SELECT created_by FROM game_accounts WHERE id = '${ids[1]}'`)
    const gameId = sql(`SELECT game_id FROM game_accounts WHERE id = '${ids[1]}'`)
    sql(
      `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2100) SELECT 'dense' || i, '${tenantA}', 'D' || i, 100000 + i, '${actor}', '2026-01-01T00:00:00.000Z', CASE WHEN i = 77 THEN '2026-06-01T00:00:00.000Z' ELSE '2026-01-01T00:00:00.000Z' END, '${gameId}', 'dense' || i, 'dense' || i FROM n`,
    )
    sql(`UPDATE game_accounts SET login_norm = 'dense', updated_at = '2025-01-01T00:00:00.000Z' WHERE id = 'dense5'`)
    const res = group(await ok(dealer.get('/search?q=dense')), 'accounts')
    expect(res.total).toBe(2100)
    expect(res.items.map((i: any) => i.id).slice(0, 2)).toEqual(['dense5', 'dense77'])
    expect(res.items).toHaveLength(5)
    // Another tenant's search meets none of them.
    expect(group(await ok(other.get('/search?q=dense')), 'accounts').total).toBe(0)
    const across = (await ok(operator.get('/saas/search?q=dense'))).accounts
    expect(across.total).toBe(2100)
    expect(across.items).toHaveLength(5)
  })

  it('answers groups by permission and query length', async () => {
    const one = await ok(dealer.get('/search?q=b'))
    expect(group(one, 'accounts')).toBeUndefined()
    expect(await ok(dealer.get('/search?q=%20%20'))).toEqual({ groups: [] })
    const long = await dealer.get(`/search?q=${'x'.repeat(101)}`)
    expect(long.status).toBe(400)
    expect(long.body.message).toBe('搜索内容最多 100 个字')
    expect((await dealer.get(`/search?q=${'x'.repeat(100)}`)).status).toBe(200)

    const dept = await ok(dealer.post('/departments', { name: '华东收号部', parentId: '', enabled: true }))
    const emp = await ok(
      dealer.postEncrypted('/employees', {
        name: '王五',
        departmentId: dept.id,
        username: `wangwu${randomBytes(2).toString('hex')}`,
        password: 'Password-1',
      }),
    )
    const org = group(await ok(dealer.get(`/search?q=${encodeURIComponent('收号')}`)), 'organization')
    expect(org).toMatchObject({
      label: '组织架构',
      total: 1,
      items: [{ id: dept.id, label: '华东收号部', path: '/settings/organization' }],
    })
    expect(group(await ok(dealer.get(`/search?q=${encodeURIComponent('王')}`)), 'organization').items[0].id).toBe(emp.id)
    expect(group(await ok(dealer.get('/search?q=100%25')), 'organization').total).toBe(0) // wildcards are text

    // An employee without any key: no accounts group at all, not an empty one.
    const username = sql(`SELECT username FROM users WHERE id = (SELECT user_id FROM employees WHERE id = '${emp.id}')`)
    const plain = svc.client()
    await ok(plain.login(username, 'Password-1'), 204)
    expect(await ok(plain.get('/search?q=A00012'))).toEqual({ groups: [] })
    expect((await plain.get('/saas/search?q=A00012')).status).toBe(403)
  })
})

describe('operator search', () => {
  it('finds tenants and accounts across tenants with their keys only', async () => {
    const res = await ok(operator.get(`/saas/search?q=${encodeURIComponent(code)}`))
    expect(res.tenants.items.map((t: any) => t.id)).toContain(tenantA)
    expect(res.tenants.items.find((t: any) => t.id === tenantA).path).toBe(`/tenants?keyword=${code}`)
    const name = sql(`SELECT name FROM tenants WHERE id = '${tenantB}'`)
    expect((await ok(operator.get(`/saas/search?q=${encodeURIComponent(name)}`))).tenants.items.map((t: any) => t.id)).toEqual([tenantB])

    const acc = (await ok(operator.get('/saas/search?q=zhangsan'))).accounts
    expect(acc.total).toBe(2)
    const mine = acc.items.find((i: any) => i.id === ids[9])
    expect(mine.path).toBe(`/platform-accounts?tenantId=${tenantA}&number=A00009`)
    expect(mine.description).toContain(code)

    // A platform user without either key gets both parts empty.
    const deptId = sql(`SELECT id FROM departments WHERE tenant_id = '${tenantA}' LIMIT 1`)
    const emp = await ok(
      dealer.postEncrypted('/employees', {
        name: '平台员',
        departmentId: deptId,
        username: `pu${randomBytes(3).toString('hex')}`,
        password: 'Password-1',
      }),
    )
    const username = sql(`SELECT username FROM users WHERE id = (SELECT user_id FROM employees WHERE id = '${emp.id}')`)
    const userId = sql(`SELECT user_id FROM employees WHERE id = '${emp.id}'`)
    dbExec(
      svc,
      `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('role-s', 'cat', '目录员', 1, '["platform.catalog.view"]', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'); INSERT INTO user_platform_roles (user_id, role_id) VALUES ('${userId}', 'role-s')`,
    )
    const pu = svc.client()
    await ok(pu.login(username, 'Password-1'), 204)
    expect(await ok(pu.get('/saas/search?q=zhangsan'))).toEqual({ tenants: { items: [], total: 0 }, accounts: { items: [], total: 0 } })
    expect((await pu.get('/search?q=zhangsan')).status).toBe(403)
  })
})
