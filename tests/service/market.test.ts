// The stand-in marketplace over real HTTP: sign-in, sessions and rotation, fault injection, a
// product round trip on each platform, and the control API's token.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { startMarket, type Market, type MarketPlatform } from './market'

const seed = {
  sellers: [
    { platform: 'pangxie', account: 'px_a', password: 'px-pass', nickname: '螃蟹甲' },
    { platform: 'pangxie', account: 'px_p', password: 'px-pass-p', identity: 'personal' },
    { platform: 'panzhi', account: 'pz_a', password: 'pz-pass', nickname: '盼之甲' },
  ],
  games: {
    pangxie: [
      {
        id: '101',
        name: '星海远征',
        fields: [{ key: 'rank', label: '段位', required: true, control: 'select', options: [{ value: 'gold', label: '黄金' }] }],
        selectors: [
          {
            key: 'accountType',
            label: '账号类型',
            options: [
              { value: 'qq', label: 'QQ' },
              { value: 'wechat', label: '微信' },
            ],
          },
          {
            key: 'system',
            label: '系统',
            options: [
              { value: 'ios', label: '苹果' },
              { value: 'android', label: '安卓' },
            ],
          },
        ],
        servers: [{ id: 's1', name: '一区', children: [{ id: 's1-2', name: '二服' }] }],
        failingCombos: ['accountType=wechat&system=ios'],
      },
    ],
    panzhi: [
      {
        id: '201',
        name: '云上仙途',
        selectors: [{ key: 'platform', label: '平台', options: [{ value: 'ios', label: '苹果' }] }],
        servers: [{ id: 'z1', name: '一区' }],
      },
    ],
  },
}

const sellers: Record<MarketPlatform, { account: string; password: string; home: string; whoami: string; sid: string; token: string }> = {
  pangxie: { account: 'px_a', password: 'px-pass', home: '/seller', whoami: '/api/user/info', sid: 'px_sid', token: 'px_token' },
  panzhi: {
    account: 'pz_a',
    password: 'pz-pass',
    home: '/account/center',
    whoami: '/api/v1/member/profile',
    sid: 'pz_session',
    token: 'pz_token',
  },
}

let market: Market

beforeAll(async () => {
  market = await startMarket({ seed })
})
afterAll(async () => {
  await market?.stop()
})
beforeEach(async () => {
  expect((await market.call('POST', '/reset')).status).toBe(200)
})

function cookiesOf(res: Response): Record<string, string> {
  const out: Record<string, string> = {}
  for (const line of res.headers.getSetCookie()) {
    const [pair] = line.split(';')
    const eq = pair.indexOf('=')
    out[pair.slice(0, eq)] = line
  }
  return out
}

function cookieValue(setCookie: string): string {
  return setCookie.split(';')[0].split('=')[1]
}

async function postLogin(platform: MarketPlatform, fields: Record<string, string>) {
  return fetch(market.urls[platform] + '/login', {
    method: 'POST',
    redirect: 'manual',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams(fields).toString(),
  })
}

async function signIn(platform: MarketPlatform): Promise<string> {
  const s = sellers[platform]
  const res = await postLogin(platform, { account: s.account, password: s.password })
  expect(res.status).toBe(302)
  const c = cookiesOf(res)
  return `${s.sid}=${cookieValue(c[s.sid])}; ${s.token}=${cookieValue(c[s.token])}`
}

async function api(platform: MarketPlatform, method: string, path: string, cookie: string, body?: unknown) {
  const res = await fetch(market.urls[platform] + path, {
    method,
    headers: { Cookie: cookie, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  return {
    status: res.status,
    text,
    body: (() => {
      try {
        return JSON.parse(text)
      } catch {
        return undefined
      }
    })(),
    res,
  }
}

describe('sign-in', () => {
  it.each(['pangxie', 'panzhi'] as const)(
    '%s: the form signs in, refuses a wrong password and asks for the captcha while challenged',
    async (platform) => {
      const s = sellers[platform]
      const form = await (await fetch(market.urls[platform] + '/login')).text()
      expect(form).toContain('账号')
      expect(form).not.toContain('name="captcha"')

      const good = await postLogin(platform, { account: s.account, password: s.password })
      expect(good.status).toBe(302)
      expect(good.headers.get('location')).toBe(s.home)
      const c = cookiesOf(good)
      expect(c[s.sid]).toMatch(/HttpOnly/)
      expect(c[s.token]).not.toMatch(/HttpOnly/)

      for (const fields of [
        { account: s.account, password: 'wrong' },
        { account: 'nobody', password: s.password },
      ]) {
        const bad = await postLogin(platform, fields)
        expect(bad.status).toBe(200)
        expect(bad.headers.getSetCookie()).toEqual([])
        expect(await bad.text()).toContain('账号或密码错误')
      }

      await market.call('PUT', '/settings', { platform, challenge: '7788' })
      expect(await (await fetch(market.urls[platform] + '/login')).text()).toContain('验证码')
      const missing = await postLogin(platform, { account: s.account, password: s.password })
      expect(missing.status).toBe(200)
      const again = await missing.text()
      expect(again).toContain('name="captcha"')
      expect(again).toContain('请输入正确的验证码')
      const solved = await postLogin(platform, { account: s.account, password: s.password, captcha: '7788' })
      expect(solved.status).toBe(302)

      const counters = (await market.call('GET', '/counters')).body[platform]
      expect(counters).toMatchObject({ logins: 2, loginFailures: 3 })
    },
  )

  it('who am I answers in each platform’s own shape, signed in or not', async () => {
    const px = await signIn('pangxie')
    expect((await api('pangxie', 'GET', '/api/user/info', px)).body).toEqual({
      code: 0,
      msg: 'success',
      data: { userId: 'PX10001', nickName: '螃蟹甲', identity: 'merchant' },
    })
    const pxOut = await api('pangxie', 'GET', '/api/user/info', 'px_sid=forged')
    expect([pxOut.status, pxOut.body.code, pxOut.body.msg]).toEqual([200, 1001, '登录已过期，请重新登录'])

    const pz = await signIn('panzhi')
    expect((await api('panzhi', 'GET', '/api/v1/member/profile', pz)).body).toEqual({
      ok: true,
      result: { memberId: 20001, nickname: '盼之甲', role: 'merchant' },
    })
    const pzOut = await api('panzhi', 'GET', '/api/v1/member/profile', '')
    expect([pzOut.status, pzOut.body.error.code]).toEqual([401, 'UNAUTHORIZED'])
    // cookies never cross platforms
    expect((await api('panzhi', 'GET', '/api/v1/member/profile', px)).status).toBe(401)
  })
})

describe('sessions', () => {
  it('a second sign-in leaves the first session working; the control API expires one by its cookie', async () => {
    const first = await signIn('pangxie')
    const second = await signIn('pangxie')
    expect(first).not.toBe(second)
    for (const c of [first, second]) expect((await api('pangxie', 'GET', '/api/user/info', c)).body.code).toBe(0)

    const sid = first.split(';')[0].split('=')[1]
    expect((await market.call('POST', '/sessions/expire', { platform: 'pangxie', cookie: sid })).body).toEqual({ expired: 1 })
    expect((await api('pangxie', 'GET', '/api/user/info', first)).body.code).toBe(1001)
    expect((await api('pangxie', 'GET', '/api/user/info', second)).body.code).toBe(0)
  })

  it('rotates the session cookie every N requests and accepts the old one for the grace period only', async () => {
    await market.call('PUT', '/settings', { platform: 'panzhi', rotateEvery: 2, rotateGraceSeconds: 30 })
    const old = await signIn('panzhi')
    const a = await api('panzhi', 'GET', '/api/v1/member/profile', old)
    expect(a.res.headers.getSetCookie()).toEqual([])
    const b = await api('panzhi', 'GET', '/api/v1/member/profile', old)
    const rotated = cookiesOf(b.res).pz_session
    expect(rotated).toMatch(/HttpOnly/)
    const fresh = `pz_session=${cookieValue(rotated)}`
    expect(fresh).not.toBe(old.split(';')[0])

    expect((await api('panzhi', 'GET', '/api/v1/member/profile', old)).status).toBe(200) // within grace
    await market.call('PUT', '/clock', { offsetMs: 31_000 })
    expect((await api('panzhi', 'GET', '/api/v1/member/profile', old)).status).toBe(401)
    expect((await api('panzhi', 'GET', '/api/v1/member/profile', fresh)).status).toBe(200)
  })

  it('the idle limit and the rate limit: an idle session ends, a fast one meets the risk refusal', async () => {
    await market.call('PUT', '/settings', { platform: 'pangxie', idleSeconds: 60, ratePerMinute: 2 })
    const c = await signIn('pangxie')
    expect((await api('pangxie', 'GET', '/api/user/info', c)).body.code).toBe(0)
    expect((await api('pangxie', 'GET', '/api/user/info', c)).body.code).toBe(0)
    expect((await api('pangxie', 'GET', '/api/user/info', c)).body).toEqual({ code: 4290, msg: '访问过于频繁，请稍后再试', data: null })
    await market.call('PUT', '/clock', { offsetMs: 61_000 })
    expect((await api('pangxie', 'GET', '/api/user/info', c)).body.code).toBe(1001)
  })
})

describe('fault injection', () => {
  type Check = (r: Awaited<ReturnType<typeof api>> | Error, ms: number) => void
  const cases: [string, object, MarketPlatform, Check][] = [
    ['status', { kind: 'status', status: 503 }, 'pangxie', (r) => expect((r as any).status).toBe(503)],
    [
      'malformed',
      { kind: 'malformed' },
      'panzhi',
      (r) => {
        expect((r as any).status).toBe(200)
        expect(() => JSON.parse((r as any).text)).toThrow()
      },
    ],
    ['reset', { kind: 'reset' }, 'pangxie', (r) => expect(r).toBeInstanceOf(Error)],
    [
      'delay',
      { kind: 'delay', ms: 300 },
      'panzhi',
      (r, ms) => {
        expect((r as any).status).toBe(200)
        expect(ms).toBeGreaterThanOrEqual(290)
      },
    ],
    [
      'slow body',
      { kind: 'slow-body', ms: 300 },
      'pangxie',
      (r, ms) => {
        expect((r as any).body.code).toBe(0)
        expect(ms).toBeGreaterThanOrEqual(250)
      },
    ],
    ['risk (螃蟹)', { kind: 'risk' }, 'pangxie', (r) => expect([(r as any).status, (r as any).body.code]).toEqual([200, 4290])],
    [
      'risk page (螃蟹)',
      { kind: 'risk-page' },
      'pangxie',
      (r) => {
        expect((r as any).status).toBe(403)
        expect((r as any).text).toContain('安全验证')
      },
    ],
    [
      'risk (盼之)',
      { kind: 'risk' },
      'panzhi',
      (r) => expect([(r as any).status, (r as any).body.error.code]).toEqual([429, 'TOO_MANY_REQUESTS']),
    ],
  ]

  it.each(cases)('%s hits the next matching request only', async (_name, rule, platform, check) => {
    const cookie = await signIn(platform)
    const path = sellers[platform].whoami
    await market.call('POST', '/faults', { ...rule, platform, method: 'GET', pathPrefix: path, count: 1 })
    // another path does not match and does not use up the rule
    const other = platform === 'pangxie' ? '/api/game/directory' : '/api/v1/games'
    expect((await api(platform, 'GET', other, cookie)).status).toBe(200)
    const started = Date.now()
    const hit = await api(platform, 'GET', path, cookie).catch((e) => (e instanceof Error ? e : new Error(String(e))))
    check(hit, Date.now() - started)
    const after = await api(platform, 'GET', path, cookie)
    expect(after.status).toBe(200)
    expect(after.text).toMatch(/"(code":0|ok":true)/)
  })

  it('a rule without a count holds until the faults are cleared', async () => {
    const cookie = await signIn('panzhi')
    await market.call('POST', '/faults', { platform: 'panzhi', kind: 'status' })
    for (let i = 0; i < 3; i++) expect((await api('panzhi', 'GET', '/api/v1/games', cookie)).status).toBe(500)
    await market.call('DELETE', '/faults')
    expect((await api('panzhi', 'GET', '/api/v1/games', cookie)).status).toBe(200)
  })

  it('a standing delay for every platform request still lets a counted fault through', async () => {
    const cookie = await signIn('pangxie')
    await market.call('POST', '/faults', { kind: 'delay', ms: 150 })
    await market.call('POST', '/faults', { kind: 'status', status: 500, count: 1 })
    const timed = async () => {
      const started = Date.now()
      const r = await api('pangxie', 'GET', '/api/user/info', cookie)
      return [r.status, Date.now() - started >= 140]
    }
    expect(await timed()).toEqual([500, true])
    expect(await timed()).toEqual([200, true])
    expect((await market.call('GET', '/faults')).body.faults).toMatchObject([{ kind: 'delay', count: 0 }])
  })
})

describe('products', () => {
  it('螃蟹: publish, review, delist, relist, update, sell, each visible in the right tab', async () => {
    const c = await signIn('pangxie')
    const pub = await api('pangxie', 'POST', '/api/goods/publish', c, {
      gameId: '101',
      title: '满级号',
      price: '128.5',
      attrs: { rank: 'gold' },
      serverIds: ['s1', 's1-2'],
      merchantCode: 'M-1',
    })
    expect(pub.body.data).toMatchObject({ goodsId: '1000001', goodsSn: 'SN1000001', status: '待审核' })
    const id = pub.body.data.goodsId
    const tab = async (t: string) =>
      (await api('pangxie', 'GET', `/api/goods/list?tab=${t}&gameId=101`, c)).body.data.list.map((g: any) => g.goodsId)
    expect(await tab('auditing')).toEqual([id])

    // missing required field, duplicate merchant code, unknown game
    const refusals = await Promise.all([
      api('pangxie', 'POST', '/api/goods/publish', c, { gameId: '101', title: 'x', price: '1', serverIds: ['s1'] }),
      api('pangxie', 'POST', '/api/goods/publish', c, {
        gameId: '101',
        title: 'x',
        price: '1',
        attrs: { rank: 'gold' },
        serverIds: ['s1'],
        merchantCode: 'M-1',
      }),
      api('pangxie', 'POST', '/api/goods/publish', c, { gameId: '999', title: 'x', price: '1' }),
    ])
    expect(refusals.map((r) => [r.body.code, r.body.msg])).toEqual([
      [2001, '参数错误：段位'],
      [2002, '商户编号已存在'],
      [4004, '游戏不存在'],
    ])

    expect((await market.call('POST', `/products/pangxie/${id}/review`, { approve: true })).body.state).toBe('在售')
    expect(await tab('on_sale')).toEqual([id])
    expect((await api('pangxie', 'POST', '/api/goods/off-shelf', c, { goodsId: id })).body.data.status).toBe('已下架')
    expect((await api('pangxie', 'POST', '/api/goods/off-shelf', c, { goodsId: id })).body.code).toBe(3002)
    expect(await tab('off_shelf')).toEqual([id])
    expect((await api('pangxie', 'POST', '/api/goods/on-shelf', c, { goodsId: id })).body.data.status).toBe('在售')
    expect((await api('pangxie', 'POST', '/api/goods/update', c, { goodsId: id, price: 99 })).body.data).toEqual({
      goodsId: id,
      price: '99.00',
    })
    await market.call('POST', `/products/pangxie/${id}/sell`, {})
    const detail = (await api('pangxie', 'GET', `/api/goods/detail?goodsId=${id}`, c)).body.data
    expect(detail).toMatchObject({ status: '已售出', price: '99.00', merchantCode: 'M-1', order: { price: '99.00' } })
    expect(detail.firstOnSaleAt).toEqual(expect.any(String))
    expect(await tab('sold')).toEqual([id])
    expect((await api('pangxie', 'GET', '/api/goods/find?merchantCode=M-1', c)).body.data.goodsId).toBe(id)
    expect((await api('pangxie', 'GET', '/api/goods/find?merchantCode=none', c)).body.data).toBeNull()

    // the request log shows what reached the platform, with the seller of the session
    const log = (await market.call('GET', '/requests?platform=pangxie')).body.requests
    const publish = log.find((r: any) => r.path === '/api/goods/publish')
    expect(publish).toMatchObject({ method: 'POST', session: 'px_a', status: 200 })
    expect(publish.headers.cookie).toContain('px_sid=')
  })

  it('盼之: publish waits for the platform, errors carry HTTP status and code', async () => {
    const c = await signIn('panzhi')
    const pub = await api('panzhi', 'POST', '/api/v1/goods', c, {
      gameId: 201,
      goodsTitle: '仙途号',
      sellPrice: 66,
      outerCode: 'Q-1',
      serverIds: ['z1'],
    })
    expect(pub.body.result).toMatchObject({ goodsNo: '80000001', state: '待发布', step: '平台处理中' })
    const no = pub.body.result.goodsNo
    const relist = await api('panzhi', 'POST', `/api/v1/goods/${no}/on-shelf`, c)
    expect([relist.status, relist.body.error.code]).toEqual([409, 'GOODS_IN_PROCESS'])
    await market.call('POST', `/products/panzhi/${no}/review`, { approve: false, reason: '截图不清晰' })
    const page = (await api('panzhi', 'GET', '/api/v1/goods/page?state=IN_REVIEW', c)).body.result
    expect(page).toMatchObject({ totalCount: 1, records: [{ goodsNo: no, state: '发布失败', failReason: '截图不清晰' }] })
    const missing = await api('panzhi', 'GET', '/api/v1/goods/80009999', c)
    expect([missing.status, missing.body]).toEqual([404, { ok: false, error: { code: 'GOODS_NOT_FOUND', message: '商品不存在' } }])
  })
})

describe('control API', () => {
  it('refuses calls without the right token', async () => {
    for (const auth of [undefined, 'Bearer wrong', market.token]) {
      const res = await fetch(market.control + '/counters', { headers: auth ? { Authorization: auth } : {} })
      expect(res.status).toBe(401)
    }
    expect((await market.call('GET', '/counters')).status).toBe(200)
  })

  it('sessions made by the control API work like form sign-ins', async () => {
    const s = await market.session('panzhi', 'pz_a')
    expect(s.userId).toBe('20001')
    expect((await api('panzhi', 'GET', '/api/v1/member/profile', s.cookieHeader)).status).toBe(200)
  })
})

describe('catalogue', () => {
  it('the directory gives import details to a merchant only; servers come per selector combination', async () => {
    const merchant = await signIn('pangxie')
    const personal = (await market.session('pangxie', 'px_p')).cookieHeader
    const entry = async (c: string) => (await api('pangxie', 'GET', '/api/game/directory?page=1', c)).body.data.list[0]
    expect(await entry(merchant)).toMatchObject({
      gameId: '101',
      opened: true,
      batchImport: true,
      templateUrl: expect.stringContaining('gameId=101'),
    })
    expect(await entry(personal)).toMatchObject({ gameId: '101', opened: null, batchImport: null, templateUrl: null, templateDate: null })

    const combos: [string, number, string | undefined][] = [
      ['accountType=qq&system=ios', 0, undefined],
      ['accountType=wechat&system=android', 0, undefined],
      ['accountType=wechat&system=ios', 2001, '参数错误：该组合暂无区服'],
      ['accountType=qq', 2001, '参数错误：系统'],
      ['accountType=steam&system=ios', 2001, '参数错误：账号类型'],
    ]
    for (const [query, code, msg] of combos) {
      const r = (await api('pangxie', 'GET', `/api/game/servers?gameId=101&${query}`, merchant)).body
      expect([query, r.code, r.msg === 'success' ? undefined : r.msg]).toEqual([query, code, msg])
      if (code === 0) expect(r.data.servers[0]).toEqual({ id: 's1', name: '一区', children: [{ id: 's1-2', name: '二服', children: [] }] })
    }

    const template = await fetch(market.urls.pangxie + '/api/game/template?gameId=101', { headers: { Cookie: merchant } })
    expect(template.headers.get('content-type')).toContain('spreadsheetml')
    expect(
      Buffer.from(await template.arrayBuffer())
        .subarray(0, 2)
        .toString(),
    ).toBe('PK')

    const pz = await signIn('panzhi')
    expect((await api('panzhi', 'GET', '/api/v1/games', pz)).body.result).toEqual([{ gameId: 201, gameName: '云上仙途' }])
    const servers = (await api('panzhi', 'GET', '/api/v1/games/201/servers?platform=ios', pz)).body.result
    expect(servers).toEqual({ servers: [{ serverId: 'z1', serverName: '一区', children: [] }] })
  })

  it('a batch import answers after its delay, row by row', async () => {
    await market.call('PUT', '/settings', { platform: 'pangxie', importDelaySeconds: 60 })
    const c = await signIn('pangxie')
    const csv = [
      '商户编号,标题,价格,段位,区服',
      'C1,好号,10,gold,s1/s1-2',
      'C2,,10,gold,s1/s1-2',
      'C3,号,abc,gold,s1/s1-2',
      'C1,号,5,gold,s1/s1-2',
      'C4,号,5,,s1/s1-2',
      'C5,号,5,gold,s9',
    ].join('\r\n')
    const submit = await fetch(market.urls.pangxie + '/api/goods/import?gameId=101', {
      method: 'POST',
      headers: { Cookie: c, 'Content-Type': 'text/csv; charset=utf-8' },
      body: csv,
    })
    const { batchId, rows } = (await submit.json()).data
    expect(rows).toBe(6)
    const result = async () => (await api('pangxie', 'GET', `/api/goods/import/result?batchId=${batchId}`, c)).body.data
    expect(await result()).toEqual({ batchId, finished: false, rows: [] })
    await market.call('PUT', '/clock', { offsetMs: 61_000 })
    const done = await result()
    expect(done.finished).toBe(true)
    expect(done.rows.map((r: any) => [r.merchantCode, r.result, r.message])).toEqual([
      ['C1', '导入成功', ''],
      ['C2', '导入失败', '标题不能为空'],
      ['C3', '导入失败', '价格格式不正确'],
      ['C1', '导入失败', '商户编号已存在'],
      ['C4', '导入失败', '缺少必填项：段位'],
      ['C5', '导入失败', '区服不存在'],
    ])
    const made = (await api('pangxie', 'GET', `/api/goods/detail?goodsId=${done.rows[0].goodsId}`, c)).body.data
    expect(made).toMatchObject({ merchantCode: 'C1', status: '待审核', serverIds: ['s1', 's1-2'], attrs: { rank: 'gold' } })

    const personal = (await market.session('pangxie', 'px_p')).cookieHeader
    const refused = await fetch(market.urls.pangxie + '/api/goods/import?gameId=101', {
      method: 'POST',
      headers: { Cookie: personal },
      body: csv,
    })
    expect((await refused.json()).code).toBe(2001)
  })
})

describe('authorisation codes', () => {
  const isPng = (b64: string) => Buffer.from(b64, 'base64').subarray(1, 4).toString() === 'PNG'

  it('螃蟹 publish-by-scan creates the product once the control API completes the scan; an unscanned code expires', async () => {
    const c = await signIn('pangxie')
    const body = { gameId: '101', title: '扫码发布', price: '9', attrs: { rank: 'gold' }, serverIds: ['s1', 's1-2'] }
    const first = (await api('pangxie', 'POST', '/api/auth/publish-scan', c, body)).body.data
    expect(first).toMatchObject({ authId: 'A1', kind: 'publish', status: '待扫码', app: '螃蟹APP', goodsId: '' })
    expect(isPng(first.qrImage)).toBe(true)
    const qr = await fetch(market.urls.pangxie + '/api/auth/qr?authId=A1', { headers: { Cookie: c } })
    expect(qr.headers.get('content-type')).toBe('image/png')

    expect((await market.call('POST', '/auth/pangxie/A1/scan')).body.status).toBe('授权中')
    expect((await market.call('POST', '/auth/pangxie/A1/succeed')).body.status).toBe('授权成功')
    const status = (await api('pangxie', 'GET', '/api/auth/status?authId=A1', c)).body.data
    expect(status.status).toBe('授权成功')
    expect((await market.call('GET', `/products/pangxie/${status.goodsId}`)).body).toMatchObject({ title: '扫码发布', state: '待审核' })

    await api('pangxie', 'POST', '/api/auth/publish-scan', c, body)
    await market.call('PUT', '/clock', { offsetMs: 121_000 })
    expect((await api('pangxie', 'GET', '/api/auth/status?authId=A2', c)).body.data).toMatchObject({
      status: '授权失败',
      message: '二维码已过期',
    })
    expect((await market.call('POST', '/auth/pangxie/A2/scan')).status).toBe(409)
  })

  it('盼之 授权上号 restarts with a new code and ends the old one', async () => {
    const c = await signIn('panzhi')
    const no = (await api('panzhi', 'POST', '/api/v1/goods', c, { gameId: 201, goodsTitle: '号', sellPrice: 1, serverIds: ['z1'] })).body
      .result.goodsNo
    const first = (await api('panzhi', 'POST', `/api/v1/goods/${no}/authorize`, c)).body.result
    expect(first).toMatchObject({ goodsNo: no, authState: '待扫码', appName: '盼之APP' })
    expect(isPng(first.qrBase64)).toBe(true)
    const again = (await api('panzhi', 'POST', `/api/v1/authorize/${first.authNo}/restart`, c)).body.result
    expect(again.authNo).not.toBe(first.authNo)
    expect((await api('panzhi', 'GET', `/api/v1/authorize/${first.authNo}`, c)).body.result).toMatchObject({
      authState: '授权失败',
      remark: '已重新发起',
    })
    await market.call('POST', `/auth/panzhi/${again.authNo}/manual`, { message: '请联系客服' })
    expect((await api('panzhi', 'GET', `/api/v1/authorize/${again.authNo}`, c)).body.result).toMatchObject({
      authState: '需人工处理',
      remark: '请联系客服',
    })
  })
})
