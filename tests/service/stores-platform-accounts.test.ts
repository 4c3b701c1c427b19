// The operator's cross-tenant account list and the reset of an account.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let a: Awaited<ReturnType<typeof registerTenant>>
let b: Awaited<ReturnType<typeof registerTenant>>
let gameId: string

const sql = (text: string) => dbExec(svc, text, { settle: false }).trim()
const now = () => new Date().toISOString()

function account(tenantId: string, id: string, number: string, login: string, extra: Record<string, string> = {}) {
  const cols = Object.keys(extra)
  sql(
    `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm${cols.map((c) => ', ' + c).join('')})
     VALUES (${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(number)}, ${Math.floor(Math.random() * 1e9)}, ${sqlText(now())}, ${sqlText(now())}, ${sqlText(gameId)}, ${sqlText(login)}, ${sqlText(login.toLowerCase())}${cols.map((c) => ', ' + sqlText(extra[c])).join('')})`,
  )
}

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  a = await registerTenant(svc, operator)
  b = await registerTenant(svc, operator)
  gameId = (
    await operator.post('/games', {
      name: '复位游戏',
      code: 'FWYX',
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    })
  ).body.id
  account(a.tenantId, 'PA1', 'A-001', 'Alpha_Login', { status: '已售出', sold_at: now(), sale_price_cents: '5000' })
  account(a.tenantId, 'PA2', 'A-002', 'beta', { status: '出售中' })
  account(b.tenantId, 'PB1', 'B-001', 'gamma_login')
  sql(
    `INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, created_at) VALUES ('PL1', ${sqlText(a.tenantId)}, 'PA1', 'S1', 'X1', ${sqlText(now())});
     INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, sort_index, mime_type, byte_size, sha256, data, created_at) VALUES ('SS1', ${sqlText(a.tenantId)}, 'PA1', 'platform_profile', 0, 'image/png', 1, 'x', 'x', ${sqlText(now())});
     INSERT INTO account_screenshots (id, tenant_id, account_id, purpose, sort_index, mime_type, byte_size, sha256, data, created_at) VALUES ('SS2', ${sqlText(a.tenantId)}, 'PA1', 'listing', 0, 'image/png', 1, 'x', 'x', ${sqlText(now())})`,
  )
})

afterAll(async () => {
  await svc?.cleanup()
})

describe("operator's tenant accounts", () => {
  it('lists every tenant with filters, options and counts, the login masked', async () => {
    const all = (await operator.get('/saas/platform-accounts')).body
    expect(all.total).toBe(3)
    expect(all.tenants.map((t: any) => t.id)).toEqual(expect.arrayContaining([a.tenantId, b.tenantId]))
    expect(all.games).toContainEqual({ id: gameId, name: '复位游戏' })
    const q = async (query: string) => (await operator.get(`/saas/platform-accounts?${query}`)).body.items.map((x: any) => x.number)
    expect(await q(`keyword=alpha`)).toEqual(['A-001'])
    expect(await q(`keyword=b-0`)).toEqual(['B-001'])
    expect(await q(`tenantId=${a.tenantId}&status=出售中`)).toEqual(['A-002'])
    expect(await q(`gameId=${gameId}&keyword=%25`)).toEqual([])
    const row = all.items.find((x: any) => x.id === 'PA1')
    expect(row).toMatchObject({
      tenantId: a.tenantId,
      loginAccount: 'Alp****in',
      listingCount: 1,
      profileScreenshotCount: 1,
      taskCount: 0,
      activeTaskCount: 0,
      gameName: '复位游戏',
    })
    expect((await operator.get('/saas/platform-accounts?status=nope')).status).toBe(400)
  })

  it('resets an account, keeps the rest, and refuses the wrong tenant and tenant users', async () => {
    const wrong = await operator.post(`/saas/platform-accounts/${b.tenantId}/PA1/actions/reset`, { clearTasks: true })
    expect(wrong.status).toBe(404)
    expect((await a.client.post(`/saas/platform-accounts/${a.tenantId}/PA1/actions/reset`, { clearTasks: true })).status).toBe(403)
    expect((await a.client.get('/saas/platform-accounts')).status).toBe(403)
    const res = await operator.post(`/saas/platform-accounts/${a.tenantId}/PA1/actions/reset`, { clearTasks: false })
    expect([res.status, res.body]).toEqual([200, { listings: 1, screenshots: 1, clearTasks: false, tasks: 0 }])
    expect(
      sql(
        `SELECT status || '|' || account_status || '|' || COALESCE(sold_at, '') || '|' || COALESCE(sale_price_cents, -1) FROM game_accounts WHERE id = 'PA1'`,
      ),
    ).toBe('待上架|正常||-1')
    expect(sql(`SELECT COUNT(*) FROM account_screenshots WHERE account_id = 'PA1'`)).toBe('1')
    expect(sql(`SELECT source FROM account_changes WHERE account_id = 'PA1'`)).toBe('平台复位')
    expect(sql(`SELECT tenant_id || '|' || action FROM operation_logs WHERE action LIKE '复位账号%'`)).toBe(
      `${a.tenantId}|复位账号 A-001（公司${a.username.slice(4)}）`,
    )
  })

  it('refuses to reset a void account whose login is in stock in another account', async () => {
    account(b.tenantId, 'PB2', 'B-002', 'GAMMA_LOGIN', { account_status: '作废号' })
    const res = await operator.post(`/saas/platform-accounts/${b.tenantId}/PB2/actions/reset`, { clearTasks: false })
    expect([res.status, res.body.message]).toEqual([409, '同一游戏账号已有在库账号 B-001，不能复位'])
    expect(sql(`SELECT account_status FROM game_accounts WHERE id = 'PB2'`)).toBe('作废号')
  })
})
