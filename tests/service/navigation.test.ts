// Recent navigation, its length setting, saved account views, platform
// profile, and the operation log written with each change.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let tenant: Client
let tenantId: string

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const t = await registerTenant(svc, operator)
  tenant = t.client
  tenantId = t.tenantId
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('recent navigation', () => {
  it('moves a visit to the front, removes duplicates and keeps the limit', async () => {
    expect((await tenant.get('/navigation/recent')).body).toEqual({ paths: [], limit: 8 })
    for (let i = 1; i <= 10; i++) await tenant.post('/navigation/recent', { path: `/p${i}` })
    let res = await tenant.post('/navigation/recent', { path: '/p5' })
    expect(res.status).toBe(200)
    expect(res.body.limit).toBe(8)
    expect(res.body.paths).toEqual(['/p5', '/p10', '/p9', '/p8', '/p7', '/p6', '/p4', '/p3'])
    res = await tenant.get('/navigation/recent')
    expect(res.body.paths[0]).toBe('/p5')
    expect(res.body.paths).toHaveLength(8)
  })

  it('keeps one list per workspace identity', async () => {
    await operator.post('/navigation/recent', { path: '/tenants' })
    expect((await operator.get('/navigation/recent')).body.paths).toEqual(['/tenants'])
    expect((await operator.post('/auth/tenant', { tenantId })).status).toBe(204)
    expect((await operator.get('/navigation/recent')).body.paths).toEqual([])
    await operator.post('/navigation/recent', { path: '/inventory' })
    expect((await operator.post('/auth/tenant', { tenantId: '' })).status).toBe(204)
    expect((await operator.get('/navigation/recent')).body.paths).toEqual(['/tenants'])
  })

  it('refuses paths that are not page paths', async () => {
    for (const path of ['', 'inventory', '/a?b=1', '/a#x', `/${'x'.repeat(200)}`, 5, null]) {
      const res = await tenant.post('/navigation/recent', { path })
      expect(res.status, String(path)).toBe(400)
      expect(res.body.message).toMatch(/[\u3400-\u9fff]/)
    }
    expect((await tenant.post('/navigation/recent', { path: '/x', extra: true })).status).toBe(400)
  })

  it('lets the operator change the limit, trimming stored lists', async () => {
    expect((await tenant.get('/saas/recent-navigation-settings')).status).toBe(403)
    for (const limit of [0, 51, 2.5, '3']) {
      expect((await operator.put('/saas/recent-navigation-settings', { limit })).status, String(limit)).toBe(400)
    }
    const res = await operator.put('/saas/recent-navigation-settings', { limit: 3 })
    expect(res.body).toEqual({ limit: 3 })
    expect((await tenant.get('/navigation/recent')).body).toEqual({ paths: ['/p5', '/p10', '/p9'], limit: 3 })
    // raising it does not bring removed entries back
    await operator.put('/saas/recent-navigation-settings', { limit: 8 })
    expect((await tenant.get('/navigation/recent')).body.paths).toHaveLength(3)
  })
})

describe('saved account views', () => {
  const view = (id: string, name: string, tab = 'manage', extra: object = {}) => ({
    id,
    name,
    tab,
    filters: { status: '待上架' },
    ...extra,
  })
  const put = (views: unknown) => tenant.put('/navigation/account-views', { views })

  it('replaces the whole list and reads it back in its order', async () => {
    expect((await tenant.get('/navigation/account-views')).body).toEqual({ views: [] })
    const views = [
      view('v1', ' 常用 ', 'manage', { columns: ['number', 'game'] }),
      view('v3', '最近', 'after-sale'),
      view('v2', '常用', 'recovery'),
    ]
    const res = await put(views)
    expect(res.status).toBe(200)
    expect(res.body.views[0]).toEqual({ id: 'v1', name: '常用', tab: 'manage', filters: { status: '待上架' }, columns: ['number', 'game'] })
    const back = (await tenant.get('/navigation/account-views')).body.views
    expect(back.map((v: any) => v.id)).toEqual(['v1', 'v3', 'v2'])
    // A view saved without columns comes back without them.
    expect(back[1]).not.toHaveProperty('columns')
    expect((await put([])).body.views).toEqual([])
  })

  it('refuses malformed views with the reason', async () => {
    const many = Object.fromEntries(Array.from({ length: 201 }, (_, i) => [`k${i}`, 'x']))
    const bad: [unknown[], string | null][] = [
      [[view('a', '同名'), view('b', '同名')], '已有同名的常用筛选'],
      [[view('a', '')], '请填写名称'],
      [[view('a', '名'.repeat(21))], '最多 20 个字'],
      [[view('a', 'x', 'all')], '页签无效'],
      [[view('a', 'x', '')], '页签无效'],
      [[{ ...view('a', 'x'), filters: many }], '筛选条件过多'],
      [[{ ...view('a', 'x'), filters: { n: 1 } }], null],
      [[{ ...view('a', 'x'), unknown: 1 }], null],
      [Array.from({ length: 201 }, (_, i) => view(`v${i}`, `n${i}`)), null],
    ]
    for (const [views, message] of bad) {
      const res = await put(views)
      expect(res.status).toBe(400)
      if (message) expect(res.body.message).toBe(message)
    }
    expect((await tenant.put('/navigation/account-views', { views: 'x' })).status).toBe(400)
    // One name on two tabs is fine, and 200 filter keys are.
    const twoTabs = [
      view('a', '同名', 'manage'),
      { ...view('b', '同名', 'sales'), filters: Object.fromEntries(Object.entries(many).slice(0, 200)) },
    ]
    expect((await put(twoTabs)).status).toBe(200)
  })

  it('belongs to the tenant workspace', async () => {
    expect((await operator.get('/navigation/account-views')).status).toBe(403)
  })
})

describe('platform profile', () => {
  it('validates the limits and records the change in the operation log', async () => {
    const base = (await operator.get('/saas/platform-profile')).body
    expect(base).toEqual({ name: 'Orvane号商工作台', phone: '', wechat: '', email: '', hours: '', icp: '', registrationOpen: true }) // opened by registerTenant
    for (const patch of [
      { name: '' },
      { name: '名'.repeat(31) },
      { email: 'not-an-address' },
      { phone: '1'.repeat(31) },
      { registrationOpen: 'yes' },
    ])
      expect((await operator.put('/saas/platform-profile', { ...base, ...patch })).status, JSON.stringify(patch)).toBe(400)
    const saved = await operator.put('/saas/platform-profile', { ...base, name: '  新平台  ', email: 'a@b.cn' })
    expect(saved.body).toMatchObject({ name: '新平台', email: 'a@b.cn' })
    expect((await svc.client().get('/public/platform-profile')).body.name).toBe('新平台')
    const log = dbExec(svc, "SELECT source || '|' || action || '|' || result FROM operation_logs WHERE action = '修改平台资料'", {
      settle: false,
    })
    expect(log).toContain('platform|修改平台资料|success')
    // a refused write leaves no log row and no change
    const before = dbExec(svc, 'SELECT COUNT(*) FROM operation_logs', { settle: false })
    expect((await tenant.put('/saas/platform-profile', { ...base })).status).toBe(403)
    expect(dbExec(svc, 'SELECT COUNT(*) FROM operation_logs', { settle: false })).toBe(before)
  })
})
