// The public selection API the buyers' site reads, the visits it records and the statistics page.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { dbExec, sqlText, startService } from './harness'
import { JPEG, WEBP } from './pictures'
import { dataUrl, insertAccounts, ok, selectionWorld, type SelectionWorld } from './selection-fixture'

let w: SelectionWorld
let code: string
const ids: Record<string, string> = {}
const entries: Record<string, { id: string; accessCode: string }> = {}

const page = (extra: Record<string, unknown> = {}) => ({
  enabled: true,
  shopName: '',
  bannerTitle: '精选',
  bannerSubtitle: '',
  banner: dataUrl('webp', WEBP),
  notice: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: '欢迎' }] }] },
  contacts: [
    { enabled: true, name: '甲', wechat: 'wx-a', qrCode: dataUrl('jpeg', JPEG) },
    { enabled: false, name: '停', wechat: 'wx-off', qrCode: '' },
    { enabled: true, name: '乙', wechat: 'wx-b', qrCode: '' },
  ],
  gameIds: [w.game.id, w.game2.id],
  statuses: ['已上架', '出售中'],
  soldMode: 'grey',
  priceMode: 'show',
  cardAttrs: { [w.game.id]: [w.attr.level] },
  ...extra,
})

const pub = (path: string, headers: Record<string, string> = {}) => w.boss.get(`/public/selection/pages/${code}${path}`, headers)
const shownIds = async (query = '') => ((await ok(pub(`/accounts?pageSize=30${query}`))).items as any[]).map((a) => a.id).sort()

beforeAll(async () => {
  w = await selectionWorld()
  code = (await ok(w.boss.put('/company/selection', page()))).code
  const list = await ok(
    w.boss.put('/selection/entries', {
      entries: [
        { id: '', name: '九折', rate: 90, gameIds: [], defaultGameId: '' },
        { id: '', name: '加价', rate: 150, gameIds: [], defaultGameId: '' },
        { id: '', name: '一折', rate: 1, gameIds: [w.game2.id], defaultGameId: w.game2.id },
      ],
    }),
  )
  for (const e of list.entries) entries[e.name] = e
  const rows: [string, Parameters<typeof insertAccounts>[2][number]][] = [
    ['listed', { gameId: w.game.id, sellingCents: 10000, attrs: { [w.attr.level]: 30, [w.attr.secret]: 7 }, title: '满级好号' }],
    ['selling', { gameId: w.game.id, status: '出售中', sellingCents: 9950 }],
    ['sold', { gameId: w.game.id, status: '已售出' }],
    ['afterSale', { gameId: w.game.id, status: '售后中' }],
    ['problem', { gameId: w.game.id, accountStatus: '问题号' }],
    ['void', { gameId: w.game.id, accountStatus: '作废号' }],
    ['waiting', { gameId: w.game.id, status: '待上架' }],
    ['notStocked', { gameId: w.game.id, stockedAt: null }],
    ['returned', { gameId: w.game.id, recoveryStatus: '已退还' }],
    ['other', { gameId: w.game2.id, sellingCents: 1250 }],
    ['noQuote', { gameId: w.game.id, sellingCents: null }],
  ]
  const made = insertAccounts(
    w,
    w.tenantId,
    rows.map(([, r]) => r),
  )
  rows.forEach(([name], i) => (ids[name] = made[i]))
})
afterAll(async () => {
  await w?.svc.cleanup()
})

describe('public selection pages', () => {
  it('answers 404 for an unknown code, a disabled page, a disabled tenant and one in maintenance', async () => {
    expect((await w.boss.get('/public/selection/pages/NOSUCHCODE22')).status).toBe(404)
    const other = await ok(w.other.put('/company/selection', page({ enabled: false, banner: '', contacts: [] })))
    const res = await w.boss.get(`/public/selection/pages/${other.code}`)
    expect([res.status, res.body.message]).toEqual([404, '选号页不存在或未开放'])
    await ok(w.other.put('/company/selection', page({ enabled: true, banner: '', contacts: [] })))
    expect((await w.boss.get(`/public/selection/pages/${other.code}`)).status).toBe(200)
    for (const change of ['enabled = 0', "mode = 'maintenance'"]) {
      dbExec(w.svc, `UPDATE tenants SET ${change} WHERE id = ${sqlText(w.otherTenantId)}`, { settle: false })
      expect((await w.boss.get(`/public/selection/pages/${other.code}`)).status).toBe(404)
      dbExec(w.svc, `UPDATE tenants SET enabled = 1, mode = 'normal' WHERE id = ${sqlText(w.otherTenantId)}`, { settle: false })
    }
  })

  it('answers pictures by address and nothing private anywhere', async () => {
    const p = await ok(pub(''))
    expect(p).toMatchObject({ shopName: expect.stringMatching(/^公司/), bannerTitle: '精选', priceMode: 'show', soldMode: 'grey' })
    expect(p.contacts.map((c: any) => c.name)).toEqual(['甲', '乙'])
    expect(p.games.map((g: any) => g.id)).toEqual(expect.arrayContaining([w.game.id, w.game2.id]))
    expect(p.games.find((g: any) => g.id === w.game.id).cardAttrs).toEqual([
      { id: w.attr.level, label: '等级', valueType: 'number', unit: '级' },
    ])
    const list = await ok(pub('/accounts?pageSize=30'))
    const detail = await ok(pub(`/accounts/${ids.listed}`))
    expect(detail.attributes).toEqual([{ label: '等级', value: '30', unit: '级' }])
    const text = JSON.stringify([p, list, detail])
    for (const secret of ['data:', 'login', 'UID', '13912345678', '内部备注', '"A0', '50.00', '5000', '九折', 'rate'])
      expect(text, secret).not.toContain(secret)

    const banner = await fetch(`${w.svc.origin}${p.banner}`)
    expect(banner.headers.get('content-type')).toBe('image/webp')
    expect(banner.headers.get('cache-control')).toBe('public, max-age=31536000, immutable')
    expect(banner.headers.get('etag')).toBeTruthy()
    expect(Buffer.from(await banner.arrayBuffer()).equals(WEBP)).toBe(true)
    const qr = await fetch(`${w.svc.origin}${p.contacts[0].qrCode}`)
    expect(qr.headers.get('content-type')).toBe('image/jpeg')
  })

  it('shows the page statuses and games, marks in-sale accounts and hides them in hide mode', async () => {
    expect(await shownIds()).toEqual([ids.listed, ids.selling, ids.other, ids.noQuote].sort())
    const items = (await ok(pub('/accounts?pageSize=30'))).items as any[]
    expect(items.find((a) => a.id === ids.selling).status).toBe('交易中')
    expect(items.find((a) => a.id === ids.listed)).toMatchObject({ status: '', attrs: [{ id: w.attr.level, value: '30' }] })
    expect(items.find((a) => a.id === ids.noQuote).price).toBeUndefined()
    // consecutive accounts alternate between the two enabled contacts
    const byId = Object.fromEntries(items.map((a) => [a.id, a.contactIndex]))
    expect(byId[ids.listed]).not.toBe(byId[ids.selling])
    expect(await shownIds(`&gameId=${w.game2.id}`)).toEqual([ids.other])
    expect((await ok(pub('/accounts?q=满级'))).items.map((a: any) => a.id)).toEqual([ids.listed])
    expect((await pub(`/accounts/${ids.sold}`)).status).toBe(404)

    await ok(w.boss.put('/company/selection', page({ soldMode: 'hide' })))
    expect(await shownIds()).toEqual([ids.listed, ids.other, ids.noQuote].sort())
    await ok(w.boss.put('/company/selection', page({ priceMode: 'hide' })))
    expect((await ok(pub('/accounts?pageSize=30'))).items.every((a: any) => a.price === undefined)).toBe(true)
    await ok(w.boss.put('/company/selection', page()))
  })

  it('prices through each entry in whole yuan, rounded half up', async () => {
    const price = async (access: string, id: string) =>
      ((await ok(pub(`/accounts?pageSize=30${access ? `&access=${access}` : ''}`))).items as any[]).find((a) => a.id === id)?.price
    const cases: [string, string, string | undefined][] = [
      ['', ids.selling, '100'], // 99.50 at 100 %
      [entries['九折'].accessCode, ids.listed, '90'], // 100.00 at 90 %
      [entries['加价'].accessCode, ids.other, '19'], // 12.50 at 150 %
      [entries['一折'].accessCode, ids.other, '0'], // 12.50 at 1 %
      ['OLDCODE1', ids.listed, '100'], // an unknown access code shows the default page
    ]
    for (const [access, id, expected] of cases) expect(await price(access, id), `${access} ${id}`).toBe(expected)
    // the entry's games narrow the page
    const p = await ok(pub(`?access=${entries['一折'].accessCode}`))
    expect(p.games.map((g: any) => g.id)).toEqual([w.game2.id])
    expect(p.defaultGameId).toBe(w.game2.id)
  })

  it('mints one code per account and entry', async () => {
    const copy = (id: string, access = '') => w.boss.post(`/public/selection/pages/${code}/accounts/${id}/copy`, { access })
    const first = (await ok(copy(ids.listed))).selectionCode
    expect(first).toMatch(/^[23456789ABCDEFGHJKLMNPQRSTUVWXYZ]{10}$/)
    expect((await ok(copy(ids.listed))).selectionCode).toBe(first)
    const through = (await ok(copy(ids.listed, entries['九折'].accessCode))).selectionCode
    expect(through).not.toBe(first)
    expect((await copy(ids.sold)).status).toBe(404)
  })

  it('answers any origin without credentials or cookies', async () => {
    const res = await fetch(`${w.svc.origin}/api/v1/public/selection/pages/${code}`, { headers: { Origin: 'https://site.example' } })
    expect(res.headers.get('access-control-allow-origin')).toBe('*')
    expect(res.headers.get('access-control-allow-credentials')).toBeNull()
    expect(res.headers.get('set-cookie')).toBeNull()
    const copy = await fetch(`${w.svc.origin}/api/v1/public/selection/pages/${code}/accounts/${ids.listed}/copy`, {
      method: 'POST',
      headers: { Origin: 'https://site.example', 'Content-Type': 'application/json' },
      body: JSON.stringify({ access: '' }),
    })
    expect(copy.status).toBe(200)
    const pre = await fetch(`${w.svc.origin}/api/v1/public/selection/pages/${code}/accounts/x/copy`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://site.example', 'Access-Control-Request-Method': 'POST' },
    })
    expect([pre.status, pre.headers.get('access-control-allow-origin')]).toEqual([204, '*'])
  })
})

describe('visits and statistics', () => {
  it('counts a scripted visit sequence from two visitors', async () => {
    const v1 = { 'X-Orv-Visitor': 'visitor-one-1234' }
    const v2 = { 'X-Orv-Visitor': 'visitor-two-5678' }
    const e = entries['九折']
    const q = encodeURIComponent('满级')
    // Earlier tests of this file visited too: the sequence is measured against the figures before it.
    const before = await ok(w.boss.get('/selection/stats'))
    await ok(pub('', v1))
    await ok(pub('/accounts', v1))
    await ok(pub(`/accounts?q=${q}`, v1))
    await ok(pub(`/accounts/${ids.listed}`, v1))
    await ok(w.boss.post(`/public/selection/pages/${code}/accounts/${ids.listed}/copy`, { access: '' }, v1))
    await ok(pub(`?access=${e.accessCode}`, v2))
    await ok(pub(`/accounts?q=${q}&access=${e.accessCode}`, v2))
    await ok(pub(`/accounts/${ids.listed}?access=${e.accessCode}`, v2))
    await ok(pub(`/accounts/${ids.selling}?access=${e.accessCode}`, v2))
    await ok(w.boss.post(`/public/selection/pages/${code}/accounts/${ids.selling}/copy`, { access: e.accessCode }, v2))
    const day = (n: number) => new Date(Date.now() + 8 * 3600_000 - n * 86400_000).toISOString().slice(0, 10)
    dbExec(
      w.svc,
      `INSERT INTO selection_search_days (tenant_id, game_id, term, day, count) VALUES (${sqlText(w.tenantId)}, '', '满级', '${day(2)}', 3), (${sqlText(w.tenantId)}, '', '满级', '${day(9)}', 5)`,
      { settle: false },
    )
    const s = await ok(w.boss.get('/selection/stats'))
    const diff = (key: string) => s[key] - before[key]
    expect(['total', 'today', 'visitors', 'list', 'detail', 'copy'].map(diff)).toEqual([2, 2, 2, 3, 3, 2])
    expect(s.lastAt).toMatch(/Z$/)
    const row = (stats: any, id: string) => stats.entries.find((x: any) => x.id === id)
    const entryDiff = (id: string) => ['visits', 'details', 'copies'].map((k) => row(s, id)[k] - row(before, id)[k])
    expect(entryDiff('__default__')).toEqual([1, 1, 1])
    expect(entryDiff(e.id)).toEqual([1, 2, 1])
    expect(row(s, '__default__')).toMatchObject({ name: '默认访问地址', rate: 100, deals: 0, dealAmount: '0.00' })
    expect(s.entries.map((x: any) => x.name)).toEqual(['默认访问地址', '九折', '加价', '一折'])
    const acc = (stats: any, id: string) => stats.accounts.find((a: any) => a.id === id) ?? { views: 0, copies: 0, today: 0, visitors: 0 }
    const listed = acc(s, ids.listed)
    expect(['views', 'copies', 'today', 'visitors'].map((k) => listed[k] - acc(before, ids.listed)[k])).toEqual([2, 1, 2, 2])
    expect(listed).toMatchObject({ title: '满级好号', status: '已上架', number: expect.stringMatching(/^A\d{5}$/) })
    expect(listed.lastAt).toMatch(/Z$/)
    expect(s.accounts[0].id).toBe(ids.listed) // most viewed first
    const search = s.searches.find((x: any) => x.term === '满级' && x.gameId === '')
    const searchBefore = before.searches.find((x: any) => x.term === '满级' && x.gameId === '')?.count ?? 0
    expect(search.count - searchBefore).toBe(2)
    expect(search.trend).toEqual([0, 0, 0, 0, 3, 0, searchBefore + 2])

    const narrowed = await ok(w.boss.get(`/selection/stats?entry=${e.id}`))
    expect(narrowed.accounts.find((a: any) => a.id === ids.selling)).toEqual(expect.objectContaining({ views: 1, copies: 1 }))
    expect(narrowed.accounts[0].today).toBeUndefined()
    expect(narrowed.copy).toBe(row(s, e.id).copies)
  })

  it('counts exactly what was answered on a fresh tenant', async () => {
    const fresh = await selectionWorld()
    try {
      const c = (await ok(fresh.boss.put('/company/selection', { ...page(), gameIds: [fresh.game.id], cardAttrs: {}, contacts: [] }))).code
      const [acc] = insertAccounts(fresh, fresh.tenantId, [{ gameId: fresh.game.id }])
      const call = (path: string, visitor: string) => fresh.boss.get(`/public/selection/pages/${c}${path}`, { 'X-Orv-Visitor': visitor })
      for (const v of ['aaaaaaaa', 'bbbbbbbb', 'aaaaaaaa']) {
        await ok(call('', v))
        await ok(call('/accounts', v))
        await ok(call(`/accounts/${acc}`, v))
      }
      await ok(fresh.boss.post(`/public/selection/pages/${c}/accounts/${acc}/copy`, { access: '' }))
      const s = await ok(fresh.boss.get('/selection/stats'))
      expect(s).toMatchObject({ total: 3, today: 3, visitors: 3, list: 3, detail: 3, copy: 1 })
      expect(s.lastAt).toMatch(/Z$/)
      expect(s.entries[0]).toMatchObject({ id: '__default__', visits: 3, details: 3, copies: 1 })
      expect(s.accounts).toEqual([expect.objectContaining({ id: acc, views: 3, copies: 1, today: 3, visitors: 2 })])
    } finally {
      await fresh.svc.cleanup()
    }
  })

  it('keeps counts over a clean stop', async () => {
    const fresh = await selectionWorld()
    const c = (await ok(fresh.boss.put('/company/selection', { ...page(), gameIds: [fresh.game.id], cardAttrs: {}, contacts: [] }))).code
    for (let i = 0; i < 5; i++) await ok(fresh.boss.get(`/public/selection/pages/${c}`, { 'X-Orv-Visitor': `visitor-${i}-xyz` }))
    expect(await fresh.svc.stop()).toBe(0)
    const restarted = await startService({
      dataDir: fresh.svc.dataDir,
      database: fresh.svc.database,
      adminUsername: fresh.svc.adminUsername,
      adminPassword: fresh.svc.adminPassword,
    })
    try {
      const rows = dbExec(restarted, `SELECT SUM(visits) FROM selection_visit_days`, { settle: false }).trim()
      expect(rows).toBe('5')
    } finally {
      await restarted.cleanup()
    }
  })
})

describe('deals through selection codes', () => {
  it('attributes deals to entries, follows renames and deletions, and finds accounts by code', async () => {
    const e = entries['加价']
    const minted = (await ok(w.boss.post(`/public/selection/pages/${code}/accounts/${ids.other}/copy`, { access: e.accessCode })))
      .selectionCode as string
    // Sales recorded with the code (as the sale writer stores them): one completed, one in progress, one cancelled.
    const sale = (id: string, status: string, cents: number, extra = '') =>
      `INSERT INTO account_sales (id, tenant_id, account_id, status, sale_cents, selection_code, selection_entry_name, selection_entry_id, sold_at, completed_at, canceled_at, created_at, updated_at) VALUES (${sqlText(id)}, ${sqlText(w.tenantId)}, ${sqlText(ids.other)}, ${sqlText(status)}, ${cents}, ${sqlText(minted)}, '加价', ${sqlText(e.id)}, '2026-03-01T00:00:00.000Z', ${extra || 'NULL, NULL'}, '2026-03-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z')`
    dbExec(
      w.svc,
      [
        sale('sale-done', '已完成', 18800, "'2026-03-02T00:00:00.000Z', NULL"),
        sale('sale-open', '处理中', 5000),
        sale('sale-cancel', '已取消', 7000, "NULL, '2026-03-02T00:00:00.000Z'"),
      ].join('; '),
      { settle: false },
    )
    const stats = await ok(w.boss.get('/selection/stats'))
    expect(stats.entries.find((x: any) => x.id === e.id)).toMatchObject({ deals: 2, dealAmount: '188.00' })
    const narrowed = await ok(w.boss.get(`/selection/stats?entry=${e.id}`))
    expect(narrowed.sales.map((x: any) => [x.code, x.entryName, x.salePrice]).sort()).toEqual([
      [minted, '加价', '188.00'],
      [minted, '加价', '50.00'],
    ])
    expect((await ok(w.boss.get(`/selection/stats?entry=__default__`))).sales.some((x: any) => x.code === minted)).toBe(false)

    // The inventory keyword and the global search find the account by its whole code, in any case.
    const inventory = await ok(w.boss.get(`/game-accounts?q=${minted.toLowerCase()}`))
    expect(inventory.items.map((a: any) => a.id)).toEqual([ids.other])
    const search = await ok(w.boss.get(`/search?q=${minted}`))
    expect(JSON.stringify(search)).toContain(ids.other)

    const current = await ok(w.boss.get('/selection/entries'))
    const renamed = current.entries.map((x: any) => (x.id === e.id ? { ...x, name: '加价推广' } : x))
    const afterRename = await ok(w.boss.put('/selection/entries', { version: current.version, entries: renamed }))
    const names = () =>
      dbExec(w.svc, `SELECT DISTINCT selection_entry_name FROM account_sales WHERE selection_entry_id = ${sqlText(e.id)}`, {
        settle: false,
      }).trim()
    expect(names()).toBe('加价推广')
    await ok(w.boss.put('/selection/entries', { version: afterRename.version, entries: renamed.filter((x: any) => x.id !== e.id) }))
    expect(names()).toBe('已删除的入口')
    const last = (await ok(w.boss.get('/selection/stats'))).entries.at(-1)
    expect(last).toMatchObject({ id: e.id, name: '已删除的入口', deals: 2 })
    // A code minted through a deleted entry still resolves to it.
    expect((await ok(w.boss.get(`/game-accounts?q=${minted}`))).items).toHaveLength(1)
  })
})

describe('address budget', () => {
  it('answers 429 beyond the budget', async () => {
    const svc = await startService({ args: ['--selection-rate-limit', '3'] })
    try {
      const c = svc.client()
      const statuses = []
      for (let i = 0; i < 4; i++) statuses.push((await c.get('/public/selection/pages/NOSUCHCODE22')).status)
      expect(statuses).toEqual([404, 404, 404, 429])
    } finally {
      await svc.cleanup()
    }
  })
})
