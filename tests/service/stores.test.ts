// Stores over the real service: the store body rules with their exact
// messages, write-only credentials, the store rules (platform fixed, delete
// guards, other tenants) and the store quote through the stored listing price.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from './harness'
import { connectAgent, pairDevice } from './agent-client'

let svc: Service
let operator: Client
let dealer: Client
let tenantId: string
let gameId: string

const sql = (text: string) => dbExec(svc, text, { settle: false }).trim()
const now = () => new Date().toISOString()

async function ok<T = any>(res: Promise<{ status: number; body: any; text: string }>, status = 200): Promise<T> {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

const createStore = (c: Client, body: Record<string, unknown>) => c.postEncrypted('/channel-accounts', { channelCode: 'pangxie', ...body })
const patchStore = (c: Client, id: string, body: Record<string, unknown>) => c.patchEncrypted(`/channel-accounts/${id}`, body)

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  const boss = await registerTenant(svc, operator)
  dealer = boss.client
  tenantId = boss.tenantId
  const game = await ok(
    operator.post('/games', {
      name: '店铺测试游戏',
      code: 'DPCS',
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    }),
  )
  gameId = game.id
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('store bodies', () => {
  const range = (extra: Record<string, unknown>) => ({ min: '0', max: '', ratio: 100, markup: '0', ...extra })
  const window = (start: string, end: string) => ({ start, end })
  const cases: Array<[string, Record<string, unknown>, string]> = [
    ['no platform', { channelCode: '' }, '平台：请选择平台'],
    ['unknown platform', { channelCode: 'taobao' }, '平台：不支持的平台'],
    ['personal on 盼之', { channelCode: 'panzhi', accountType: 'personal' }, '账号身份：该平台不支持个人身份'],
    ['long store name', { storeName: '店'.repeat(51) }, '店铺名称：最多 50 个字'],
    ['long login account', { loginAccount: 'a'.repeat(101) }, '登录账号：最多 100 个字符'],
    ['long password', { password: 'p'.repeat(65) }, '登录密码：最多 64 个字符'],
    ['phone letters', { sellerPhone: '1380a' }, '联系手机号：只能包含数字、加号或短横线，5 到 20 位'],
    ['phone short', { sellerPhone: '1234' }, '联系手机号：只能包含数字、加号或短横线，5 到 20 位'],
    ['qq leading zero', { contactQq: '012345' }, '联系 QQ：须为 5 到 12 位数字'],
    ['qq too long', { contactQq: '1234567890123' }, '联系 QQ：须为 5 到 12 位数字'],
    ['wechat characters', { contactWechat: 'wx id!' }, '联系微信：只能包含字母、数字、下划线或短横线'],
    ['wechat short', { contactWechat: 'wx1' }, '联系微信：5 到 30 位'],
    ['sub-account characters', { subAccountId: 'a/b' }, '默认子账号：只能包含字母、数字、下划线或短横线'],
    ['long notes', { notes: '注'.repeat(1001) }, '备注：最多 1000 个字'],
    ['ratio fraction', { distribution: { ratio: 1.5 } }, '默认比例：须为整数'],
    ['ratio zero', { distribution: { ratio: 0 } }, '默认比例：最小 1'],
    ['ratio high', { distribution: { ratio: 1001 } }, '默认比例：最大 1000'],
    ['markup three decimals', { distribution: { markup: '1.234' } }, '默认固定加价：须为金额，最多两位小数，可为负数'],
    ['markup nine digits', { distribution: { markup: '123456789' } }, '默认固定加价：须为金额，最多两位小数，可为负数'],
    ['range min negative', { distribution: { priceRanges: [range({ min: '-1' })] } }, '区间价格第 1 条最小价格：须为金额，最多两位小数'],
    [
      'range max not amount',
      { distribution: { priceRanges: [range({}), range({ min: '1', max: 'x' })] } },
      '区间价格第 2 条最大价格：须为金额，最多两位小数',
    ],
    [
      'range max equals min',
      { distribution: { priceRanges: [range({}), range({ min: '100', max: '100' })] } },
      '区间价格第 2 条最大价格：须大于最小价格',
    ],
    ['range ratio', { distribution: { priceRanges: [range({ ratio: 0 })] } }, '区间价格第 1 条比例：最小 1'],
    [
      'range markup',
      { distribution: { priceRanges: [range({ markup: '--1' })] } },
      '区间价格第 1 条固定加价：须为金额，最多两位小数，可为负数',
    ],
    ['eleven ranges', { distribution: { priceRanges: Array.from({ length: 11 }, () => range({})) } }, '区间价格：最多 10 条区间价格'],
    ['list delay', { distribution: { listDelayMinutes: 1441 } }, '上架延迟：最大 1440'],
    ['interval', { distribution: { intervalSeconds: -1 } }, '操作间隔：最小 0'],
    ['renovate days', { distribution: { renovateAfterDays: 0 } }, '翻新周期：最小 1'],
    ['renovate limit', { distribution: { renovateDailyLimit: 1001 } }, '每天翻新上限：最大 1000'],
    ['window format', { distribution: { renovateWindows: [window('9:00', '22:00')] } }, '翻新时段第 1 段开始：格式为 HH:MM'],
    ['window hour 24', { distribution: { renovateWindows: [window('08:00', '24:00')] } }, '翻新时段第 1 段结束：格式为 HH:MM'],
    [
      'window order',
      { distribution: { renovateWindows: [window('08:00', '09:00'), window('10:00', '10:00')] } },
      '翻新时段第 2 段结束：须晚于开始时间',
    ],
    ['no window', { distribution: { renovateWindows: [] } }, '翻新时段：至少一段'],
    [
      'six windows',
      { distribution: { renovateWindows: Array.from({ length: 6 }, () => window('08:00', '09:00')) } },
      '翻新时段：最多 5 段',
    ],
    ['unknown game', { distribution: { renovateGameIds: ['no-such-game'] } }, '指定翻新游戏：翻新游戏不存在'],
    ['unknown field', { colour: 'red' }, '请求包含未知字段：colour'],
  ]

  it('refuses each invalid body with the field and its message, and stores nothing', async () => {
    for (const [name, body, message] of cases) {
      const res = await createStore(dealer, body)
      expect([name, res.status, res.body?.message]).toEqual([name, 400, message])
    }
    expect((await ok(dealer.get('/channel-accounts'))).total).toBe(0)
  })

  it('answers a valid body with the defaults filled in and the amounts normalised', async () => {
    const store = await ok(
      createStore(dealer, {
        storeName: ' 一店 ',
        contactWechat: 'wx_12345',
        distribution: { markup: '12.5', priceRanges: [{ min: '0', max: '100', ratio: 90, markup: '-1' }], renovateGameIds: [gameId] },
      }),
      201,
    )
    expect(store).toMatchObject({
      channelCode: 'pangxie',
      channelName: '螃蟹',
      channelEnabled: true,
      accountType: 'merchant',
      storeName: '一店',
      externalUserId: '',
      loginAccountMasked: '',
      credentialBound: false,
      connectionStatus: 'unverified',
      enabled: true,
      distribution: {
        ratio: 100,
        markup: '12.50',
        priceRanges: [{ min: '0.00', max: '100.00', ratio: 90, markup: '-1.00' }],
        listDelayMinutes: 0,
        intervalSeconds: 3,
        pushEnabled: true,
        renovateEnabled: false,
        renovateAfterDays: 7,
        renovateDailyLimit: 100,
        renovateGameIds: [gameId],
        renovateWindows: [{ start: '09:00', end: '22:00' }],
      },
    })
    expect(await ok(dealer.get(`/channel-accounts/${store.id}`))).toEqual(store)
    // The store's login is the one the login machine lists.
    expect(
      sql(
        `SELECT kind || '|' || platform || '|' || identity || '|' || title || '|' || subtitle FROM platform_logins WHERE id = ${sqlText(store.id)}`,
      ),
    ).toBe('store|pangxie|merchant|一店|螃蟹 · 商家')
  })
})

describe('credentials', () => {
  const secret = `acct-${randomBytes(4).toString('hex')}`
  const password = `pw-${randomBytes(6).toString('hex')}`

  it('never answers them, keeps them on an update without them and replaces them when typed', async () => {
    const created = await ok(createStore(dealer, { storeName: '凭据店', loginAccount: secret, password }), 201)
    expect(created.loginAccountMasked).toBe(`${secret.slice(0, 3)}****${secret.slice(-2)}`)
    expect(created.credentialBound).toBe(true)
    const kept = await ok(patchStore(dealer, created.id, { notes: '改备注', loginAccount: '', password: '' }))
    expect(kept.loginAccountMasked).toBe(created.loginAccountMasked)
    const replaced = await ok(patchStore(dealer, created.id, { loginAccount: 'newacct99' }))
    expect(replaced.loginAccountMasked).toBe('new****99')
    expect(replaced.credentialBound).toBe(true)
    const answers = [
      created,
      kept,
      replaced,
      await ok(dealer.get('/channel-accounts')),
      await ok(dealer.get(`/channel-accounts/${created.id}`)),
    ]
    for (const a of answers) {
      const text = JSON.stringify(a)
      expect(text).not.toContain(secret)
      expect(text).not.toContain(password)
      expect(text).not.toContain('newacct99')
      expect(text).not.toMatch(/"(loginAccount|password|session|cookie)"/i)
    }
    const dump =
      sql(`SELECT * FROM platform_logins WHERE id = ${sqlText(created.id)}`) +
      sql(`SELECT * FROM channel_accounts WHERE id = ${sqlText(created.id)}`)
    expect(dump).not.toContain(secret)
    expect(dump).not.toContain(password)
    expect(sql(`SELECT COUNT(*) FROM operation_logs WHERE action LIKE '%${secret}%' OR action LIKE '%${password}%'`)).toBe('0')
  })

  it('refuses plain JSON on the credential routes', async () => {
    for (const res of [
      await dealer.post('/channel-accounts', { channelCode: 'pangxie' }),
      await dealer.patch('/channel-accounts/x', { notes: 'a' }),
      await dealer.post('/channel-accounts/session-import', { channelCode: 'pangxie' }),
    ]) {
      expect([res.status, res.body?.message]).toEqual([415, '请求必须加密发送'])
    }
  })
})

describe('store rules', () => {
  it('keeps the platform, empties the sub-account of a personal store and clears the login on an identity change', async () => {
    const s = await ok(createStore(dealer, { subAccountId: 'sub_1', storeName: '规则店' }), 201)
    expect(s.subAccountId).toBe('sub_1')
    const moved = await patchStore(dealer, s.id, { channelCode: 'panzhi' })
    expect([moved.status, moved.body.message]).toEqual([400, '创建后不可更换平台'])
    sql(`UPDATE platform_logins SET state = 'verified', external_user_id = 'u-1', session = 'x' WHERE id = ${sqlText(s.id)}`)
    const personal = await ok(patchStore(dealer, s.id, { accountType: 'personal', subAccountId: 'sub_2' }))
    expect(personal).toMatchObject({ accountType: 'personal', subAccountId: '', connectionStatus: 'unverified' })
    expect(sql(`SELECT identity || '|' || session FROM platform_logins WHERE id = ${sqlText(s.id)}`)).toBe('personal|')
  })

  it('guards deletion: enabled, listed, then a clean disabled store goes', async () => {
    const s = await ok(createStore(dealer, { storeName: '删除店' }), 201)
    const enabled = await dealer.delete(`/channel-accounts/${s.id}`)
    expect([enabled.status, enabled.body.message]).toEqual([409, '请先停用店铺'])
    sql(`UPDATE platform_logins SET state = 'verified', session = 'x' WHERE id = ${sqlText(s.id)}`)
    const off = await ok(patchStore(dealer, s.id, { channelCode: 'pangxie', enabled: false, notes: '' }))
    expect(off).toMatchObject({ enabled: false, connectionStatus: 'unverified' })
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, store_id, created_at) VALUES ('LDEL', ${sqlText(tenantId)}, 'A-none', ${sqlText(s.id)}, ${sqlText(now())})`,
    )
    const listed = await dealer.delete(`/channel-accounts/${s.id}`)
    expect([listed.status, listed.body.message]).toEqual([409, '店铺有上架、任务或同步记录，只能停用'])
    sql(`DELETE FROM account_listings WHERE id = 'LDEL'`)
    expect((await dealer.delete(`/channel-accounts/${s.id}`)).status).toBe(204)
    expect((await dealer.get(`/channel-accounts/${s.id}`)).status).toBe(404)
    expect(sql(`SELECT COUNT(*) FROM platform_logins WHERE id = ${sqlText(s.id)}`)).toBe('0')
    const events = sql(`SELECT event FROM trail_logs WHERE login_id = ${sqlText(s.id)} ORDER BY created_at, id`)
    expect(events.split('\n')).toEqual(expect.arrayContaining(['新建店铺', '停用', '清除登录', '删除店铺']))
    const actions = sql(`SELECT action FROM operation_logs WHERE tenant_id = ${sqlText(tenantId)} AND action LIKE '%删除店%'`)
    expect(actions).toContain('删除店铺 删除店（螃蟹）')
  })

  it('answers 404 for another tenant’s store on every route', async () => {
    const s = await ok(createStore(dealer, { storeName: '别家店' }), 201)
    const other = (await registerTenant(svc, operator)).client
    for (const res of [
      await other.get(`/channel-accounts/${s.id}`),
      await other.patchEncrypted(`/channel-accounts/${s.id}`, { notes: 'x' }),
      await other.delete(`/channel-accounts/${s.id}`),
    ])
      expect(res.status).toBe(404)
    expect((await ok(other.get('/channel-accounts'))).total).toBe(0)
  })

  it('lists every store page by page with filters', async () => {
    const c = (await registerTenant(svc, operator)).client
    for (let i = 0; i < 3; i++) await ok(createStore(c, { storeName: `列表店${i}` }), 201)
    await ok(createStore(c, { channelCode: 'panzhi', storeName: '盼之店' }), 201)
    const page = await ok(c.get('/channel-accounts?page=2&pageSize=2'))
    expect(page.total).toBe(4)
    expect(page.items.map((s: any) => s.storeName)).toEqual(['列表店2', '盼之店'])
    expect((await ok(c.get('/channel-accounts?channelCode=panzhi'))).total).toBe(1)
    expect((await ok(c.get(`/channel-accounts?keyword=${encodeURIComponent('店1')}`))).items.map((s: any) => s.storeName)).toEqual([
      '列表店1',
    ])
    expect((await c.get('/channel-accounts?pageSize=501')).status).toBe(400)
    const platforms = await ok(c.get('/platforms'))
    expect(platforms.items.map((p: any) => [p.code, p.name, p.enabled])).toEqual([
      ['pangxie', '螃蟹', true],
      ['panzhi', '盼之', true],
    ])
  })
})

describe('store quote', () => {
  // Account quote (cents or null) → the listing price expected after the PATCH.
  const distribution = {
    ratio: 150,
    markup: '-1.00',
    priceRanges: [
      { min: '100', max: '200', ratio: 200, markup: '0' },
      { min: '150', max: '300', ratio: 50, markup: '0' }, // overlaps: the first wins in 150–200
      { min: '1000', max: '', ratio: 100, markup: '10' },
    ],
  }
  const cases: Array<[string, number | null, string]> = [
    ['below every range: default ratio and markup', 5000, '74.00'],
    ['range hit at min', 10000, '200.00'],
    ['inside the first of two overlapping ranges', 17000, '340.00'],
    ['at max (shared bound, first range wins)', 20000, '400.00'],
    ['second range beyond the first', 25000, '125.00'],
    ['open upper bound with a large quote', 999999999, '10000009.99'],
    ['half a cent rounds up: 0.05 × 150 % − 1 ≤ 0 gives no quote', 5, ''],
    ['negative markup, positive result', 100, '0.50'],
    ['negative result gives no quote', 50, ''],
    ['no account quote', null, ''],
  ]

  it('re-derives the listing price of live listings from the store distribution', async () => {
    const s = await ok(createStore(dealer, { storeName: '报价店' }), 201)
    cases.forEach(([, cents], i) => {
      sql(
        `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, selling_cents)
         VALUES ('QA${i}', ${sqlText(tenantId)}, 'Q${i}', ${1000 + i}, ${sqlText(now())}, ${sqlText(now())}, ${sqlText(gameId)}, 'q${i}', 'q${i}', ${cents ?? 'NULL'});
         INSERT INTO account_listings (id, tenant_id, account_id, store_id, listing_price, created_at)
         VALUES ('QL${i}', ${sqlText(tenantId)}, 'QA${i}', ${sqlText(s.id)}, 'old', ${sqlText(now())})`,
      )
    })
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, store_id, listing_price, withdrawn_at, created_at)
       VALUES ('QLW', ${sqlText(tenantId)}, 'QA0', ${sqlText(s.id)}, 'old', ${sqlText(now())}, ${sqlText(now())})`,
    )
    await ok(patchStore(dealer, s.id, { distribution }))
    const prices = cases.map((_, i) => sql(`SELECT listing_price FROM account_listings WHERE id = 'QL${i}'`))
    expect(cases.map(([name], i) => [name, prices[i]])).toEqual(cases.map(([name, , want]) => [name, want]))
    expect(sql(`SELECT listing_price FROM account_listings WHERE id = 'QLW'`)).toBe('old')
    // Ratio 1 and 1000 at the edges.
    await ok(patchStore(dealer, s.id, { distribution: { ratio: 1, markup: '0', priceRanges: [] } }))
    expect(sql(`SELECT listing_price FROM account_listings WHERE id = 'QL0'`)).toBe('0.50')
    await ok(patchStore(dealer, s.id, { distribution: { ratio: 1000 } }))
    expect(sql(`SELECT listing_price FROM account_listings WHERE id = 'QL0'`)).toBe('500.00')
  })
})

describe('store sign-in on the login machine', () => {
  const capture = (loginId: string, externalUserId: string, platform = 'pangxie', identity = 'merchant') => ({
    t: 'login.captured',
    id: `m-${randomBytes(3).toString('hex')}`,
    loginId,
    platform,
    cookies: [
      {
        name: 'px_sid',
        value: `v-${randomBytes(4).toString('hex')}`,
        domain: '127.0.0.1',
        path: '/',
        expires: 0,
        secure: false,
        httpOnly: true,
        sameSite: 'Lax',
      },
    ],
    userAgent: 'Mozilla/5.0 test',
    externalUserId,
    identity,
    nickname: '卖家',
    exchanges: [],
  })

  it('lists stores, accepts a capture and refuses those the store rules forbid', async () => {
    const boss = await registerTenant(svc, operator)
    const c = boss.client
    const { token } = await pairDevice(svc, boss, 'pc-store')
    const agent = await connectAgent(svc, token)
    try {
      await agent.next('targets')
      const a = await ok(c.postEncrypted('/channel-accounts', { channelCode: 'pangxie', accountType: 'personal', notes: '备注名' }), 201)
      const listed = (await agent.next('targets')).items.find((t: any) => t.id === a.id)
      expect(listed).toMatchObject({
        kind: 'store',
        title: '备注名',
        subtitle: '螃蟹 · 个人',
        identity: 'personal',
        state: 'unverified',
        enabled: true,
      })

      const first = capture(a.id, 'PX1', 'pangxie', 'personal')
      agent.send(first)
      expect(await agent.next('login.saved')).toMatchObject({ re: first.id, state: 'verified' })
      expect(await ok(c.get(`/channel-accounts/${a.id}`))).toMatchObject({ connectionStatus: 'verified', externalUserId: 'PX1' })

      // Another store of the same platform identity.
      const b = await ok(c.postEncrypted('/channel-accounts', { channelCode: 'pangxie', accountType: 'personal', storeName: '二店' }), 201)
      const dup = capture(b.id, 'PX1', 'pangxie', 'personal')
      agent.send(dup)
      expect(await agent.next('error')).toMatchObject({ re: dup.id, message: '该平台账号已接入为店铺「备注名」' })

      // Disabled store: the login is cleared and a capture refused.
      await ok(c.patchEncrypted(`/channel-accounts/${a.id}`, { channelCode: 'pangxie', enabled: false, notes: '备注名' }))
      expect(await ok(c.get(`/channel-accounts/${a.id}`))).toMatchObject({
        enabled: false,
        connectionStatus: 'unverified',
        externalUserId: 'PX1',
      })
      const off = capture(a.id, 'PX1', 'pangxie', 'personal')
      agent.send(off)
      expect(await agent.next('error')).toMatchObject({ re: off.id, message: '店铺已停用，不能登录' })
      // Enabled again: still to be signed in.
      expect(
        await ok(c.patchEncrypted(`/channel-accounts/${a.id}`, { channelCode: 'pangxie', enabled: true, notes: '备注名' })),
      ).toMatchObject({
        enabled: true,
        connectionStatus: 'unverified',
      })
      const trail = sql(`SELECT event FROM trail_logs WHERE login_id = ${sqlText(a.id)} ORDER BY created_at, id`).split('\n')
      expect(trail).toEqual(expect.arrayContaining(['新建店铺', '登录保存', '停用', '清除登录', '启用']))
    } finally {
      agent.close()
    }
  })
})

describe('a platform the operator switched off', () => {
  it('refuses new stores, enabling and sign-ins there, and shows the switch on every store', async () => {
    const boss = await registerTenant(svc, operator)
    const c = boss.client
    const store = await ok(c.postEncrypted('/channel-accounts', { channelCode: 'panzhi', storeName: '盼之一店' }), 201)
    await ok(c.patchEncrypted(`/channel-accounts/${store.id}`, { channelCode: 'panzhi', enabled: false, notes: '' }))
    const { token } = await pairDevice(svc, boss, 'pc-off')
    await ok(operator.patch('/saas/channels/panzhi', { enabled: false }))
    try {
      const created = await c.postEncrypted('/channel-accounts', { channelCode: 'panzhi' })
      expect([created.status, created.body.message]).toEqual([400, '平台已停用，不能新增或启用店铺'])
      const enabled = await c.patchEncrypted(`/channel-accounts/${store.id}`, { channelCode: 'panzhi', enabled: true, notes: '' })
      expect([enabled.status, enabled.body.message]).toEqual([400, '平台已停用，不能新增或启用店铺'])
      expect(await ok(c.get(`/channel-accounts/${store.id}`))).toMatchObject({ channelEnabled: false, enabled: false })
      expect((await ok(c.get('/platforms'))).items.find((p: any) => p.code === 'panzhi').enabled).toBe(false)
      // The store is on but its platform is off: the sign-in is refused.
      sql(`UPDATE channel_accounts SET enabled = 1 WHERE id = ${sqlText(store.id)}`)
      const agent = await connectAgent(svc, token)
      try {
        const msg = capture2(store.id)
        agent.send(msg)
        expect(await agent.next('error')).toMatchObject({ re: msg.id, message: '平台已停用，不能登录' })
      } finally {
        agent.close()
      }
    } finally {
      await ok(operator.patch('/saas/channels/panzhi', { enabled: true }))
    }
  })
  const capture2 = (loginId: string) => ({
    t: 'login.captured',
    id: `m-${randomBytes(3).toString('hex')}`,
    loginId,
    platform: 'panzhi',
    cookies: [{ name: 'pz_sid', value: 'v', domain: '127.0.0.1', path: '/', expires: 0, secure: false, httpOnly: true, sameSite: 'Lax' }],
    userAgent: 'test',
    externalUserId: '20001',
    identity: 'merchant',
    nickname: '',
    exchanges: [],
  })
})

describe('an account quote change', () => {
  it('re-derives the listing prices of the account on every store', async () => {
    const s = await ok(createStore(dealer, { storeName: '联动店', distribution: { ratio: 110, markup: '1' } }), 201)
    const created = await dealer.postEncrypted(
      '/game-accounts',
      {
        gameId,
        loginAccount: `qa${randomBytes(3).toString('hex')}`,
        password: 'pw-123456',
        realNameStatus: '可二次',
        sellingPrice: '100.00',
      },
      { 'Idempotency-Key': randomBytes(8).toString('hex') },
    )
    expect(created.status, created.text).toBe(200)
    const id = created.body.id
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, store_id, listing_price, created_at) VALUES ('QP1', ${sqlText(tenantId)}, ${sqlText(id)}, ${sqlText(s.id)}, '', ${sqlText(now())})`,
    )
    const version = (await ok(dealer.get(`/game-accounts/${id}`))).version
    const res = await dealer.patchEncrypted(
      `/game-accounts/${id}`,
      { sellingPrice: '200.00', version },
      { 'Idempotency-Key': randomBytes(8).toString('hex') },
    )
    expect(res.status, res.text).toBe(200)
    expect(sql(`SELECT listing_price FROM account_listings WHERE id = 'QP1'`)).toBe('221.00')
  })
})
