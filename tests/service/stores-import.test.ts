// Importing a store's session from a browser request pasted as cURL: the forms
// browsers copy, the refusals with their messages, nothing run and nothing
// requested but the one read-only "who am I", and the browser left signed in.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { registerTenant, signInOperator, startService, type Client, type Service } from './harness'
import { startMarket, type Market } from './market'

let svc: Service
let market: Market
let operator: Client
let dealer: Client
let dir: string

const importSession = (c: Client, body: Record<string, unknown>) =>
  c.postEncrypted('/channel-accounts/session-import', {
    accountType: 'merchant',
    channelCode: 'pangxie',
    dryRun: true,
    loginAccount: '',
    storeName: '',
    ...body,
  })

beforeAll(async () => {
  dir = mkdtempSync(join(tmpdir(), 'orv-curl-'))
  market = await startMarket({
    seed: {
      sellers: [
        { platform: 'pangxie', account: 'px_a', password: 'px-pass-1', identity: 'merchant', userId: 'PX500' },
        { platform: 'pangxie', account: 'px_b', password: 'px-pass-2', identity: 'merchant', userId: 'PX600' },
        { platform: 'pangxie', account: 'px_p', password: 'px-pass-3', identity: 'personal', userId: 'PX700' },
      ],
    },
  })
  svc = await startService({ args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`] })
  operator = (await signInOperator(svc)).client
  dealer = (await registerTenant(svc, operator)).client
})

afterAll(async () => {
  await svc?.cleanup()
  await market?.stop()
  rmSync(dir, { recursive: true, force: true })
})

describe('session import', () => {
  it('reads the forms browsers copy and refuses the others with their messages', async () => {
    const { cookieHeader } = await market.session('pangxie', 'px_a')
    const url = `${market.urls.pangxie}/seller/goods?page=1`
    const [first, second] = cookieHeader.split('; ')
    const marker = join(dir, 'marker')
    const good: Array<[string, string]> = [
      [
        'bash with an escaped quote',
        `curl '${url}' \\\n  -H 'accept: */*' \\\n  -H 'x-note: it'\\''s' \\\n  -H 'cookie: ${cookieHeader}' \\\n  --compressed`,
      ],
      ["bash with $'…'", `curl $'${url}' -H $'cookie: ${first}; ${second}' -H $'x-a: \\'b\\''`],
      ['cookie in -b', `curl '${url}' -b '${cookieHeader}'`],
      ['cookie in --cookie', `curl '${url}' --cookie '${cookieHeader}' -H 'user-agent: Test/1'`],
      [
        'cmd form',
        `curl ^"${url}^" ^\n  -H ^"accept: */*^" ^\n  -H ^"cookie: ${first}; ${second}^" ^\n  -H ^"x-q: a^&b^" ^\n  --compressed`,
      ],
    ]
    for (const [name, curl] of good) {
      const res = await importSession(dealer, { curl })
      expect([name, res.status, res.body]).toEqual([
        name,
        200,
        { externalUserId: 'PX500', channelCode: 'pangxie', accountType: 'merchant' },
      ])
    }
    const shape = '请在浏览器中选择「复制为 cURL（bash）」或「复制为 cURL（cmd）」'
    const bad: Array<[string, string, string]> = [
      ['another host', `curl 'http://127.0.0.2:9/x' -H 'cookie: ${cookieHeader}'`, '登录态不是螃蟹的请求'],
      ['no cookie', `curl '${url}' -H 'accept: */*'`, '登录态中没有 Cookie，请复制已登录页面的请求'],
      ['cookie file', `curl '${url}' -b cookies.txt`, '不支持从文件读取 Cookie'],
      ['config file', `curl '${url}' -K ${join(dir, 'cfg')} -H 'cookie: ${cookieHeader}'`, shape],
      ['command substitution', `curl "${url}$(touch ${marker})" -H 'cookie: ${cookieHeader}'`, shape],
      ['backticks', `curl '${url}' -H "x: \`touch ${marker}\`" -H 'cookie: ${cookieHeader}'`, shape],
      ['separator', `curl '${url}' -H 'cookie: ${cookieHeader}'; touch ${marker}`, shape],
      ['not curl', `wget '${url}'`, shape],
      ['blank', '   ', '登录态 cURL：请粘贴登录态 cURL'],
      ['too long', `curl '${url}' -H 'cookie: ${cookieHeader}' -H 'x: ${'a'.repeat(65_537)}'`, '登录态 cURL：内容过长'],
    ]
    for (const [name, curl, message] of bad) {
      const res = await importSession(dealer, { curl })
      expect([name, res.status, res.body?.message]).toEqual([name, 400, message])
    }
    expect(existsSync(marker)).toBe(false)
    const log = await market.call('GET', '/requests?platform=pangxie')
    const paths = log.body.requests.map((r: any) => r.path)
    expect(paths).not.toContain('/seller/goods')
    expect(paths).not.toContain('/x')
    expect((await dealer.get('/channel-accounts')).body.total).toBe(0)
  })

  it('imports a signed-in store without signing anyone in or out, and once per platform identity', async () => {
    const before = (await market.call('GET', '/counters')).body.pangxie
    const { cookieHeader } = await market.session('pangxie', 'px_b')
    const curl = `curl '${market.urls.pangxie}/seller' -H 'cookie: ${cookieHeader}'`
    const dry = await importSession(dealer, { curl })
    expect(dry.body.externalUserId).toBe('PX600')
    expect((await dealer.get('/channel-accounts')).body.total).toBe(0)
    const res = await importSession(dealer, { curl, dryRun: false, storeName: '导入店', loginAccount: 'px_b' })
    expect(res.status).toBe(201)
    expect(res.body).toMatchObject({
      storeName: '导入店',
      externalUserId: 'PX600',
      connectionStatus: 'verified',
      loginAccountMasked: 'p****',
      credentialBound: false,
    })
    expect(JSON.stringify(res.body)).not.toContain(cookieHeader.split('=')[1].split(';')[0])
    const again = await importSession(dealer, { curl, dryRun: false })
    expect([again.status, again.body.message]).toEqual([409, '该平台账号已接入为店铺「导入店」'])
    const after = (await market.call('GET', '/counters')).body.pangxie
    expect([after.logins, after.logouts]).toEqual([before.logins, before.logouts ?? 0])
    const sessions = (await market.call('GET', '/sessions?platform=pangxie')).body.sessions.filter((s: any) => s.account === 'px_b')
    expect(sessions.map((s: any) => s.expired)).toEqual([false])
    expect((await dealer.get('/channel-accounts')).body.total).toBe(1)
  })

  it('refuses an expired session and an identity other than the chosen one', async () => {
    const { cookieHeader } = await market.session('pangxie', 'px_p')
    const curl = `curl '${market.urls.pangxie}/seller' -H 'cookie: ${cookieHeader}'`
    const wrong = await importSession(dealer, { curl, dryRun: false })
    expect([wrong.status, wrong.body.message]).toEqual([422, '登录的账号身份与设置的不一致'])
    expect((await importSession(dealer, { curl, accountType: 'personal' })).body.externalUserId).toBe('PX700')
    await market.call('POST', '/sessions/expire', { platform: 'pangxie', account: 'px_p' })
    const expired = await importSession(dealer, { curl, accountType: 'personal' })
    expect([expired.status, expired.body.message]).toEqual([422, '登录态已失效，请在浏览器重新登录后再复制'])
  })
})
