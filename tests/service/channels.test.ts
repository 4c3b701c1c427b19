// Trading platforms and the operator's sync accounts over real HTTP: the
// channel switch, sync accounts sent only as JWE with their limits and
// masking, and their sign-in through a scripted platform login machine.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'
import { platformUser } from './platform-fixture'
import { connectAgent, pairDevice, type AgentClient } from './agent-client'
import { startMarket, type Market } from './market'

const logs = (svc: Service, like: string) =>
  dbExec(svc, `SELECT action FROM operation_logs WHERE action LIKE '${like}' ORDER BY created_at`, { settle: false })
    .trim()
    .split('\n')
    .filter(Boolean)

describe('channels', () => {
  let svc: Service
  let op: Client
  beforeAll(async () => {
    svc = await startService({ args: ['--platform-url', 'pangxie=http://127.0.0.1:9/px'] })
    op = (await signInOperator(svc)).client
  })
  afterAll(async () => svc?.cleanup())

  it('lists both platforms with the configured sign-in address and switches them with log rows', async () => {
    const list = await op.get('/saas/channels')
    expect(list.status).toBe(200)
    expect(list.body.items.map((r: any) => [r.id, r.code, r.name, r.enabled])).toEqual([
      ['pangxie', 'pangxie', '螃蟹', true],
      ['panzhi', 'panzhi', '盼之', true],
    ])
    expect(list.body.items[0].loginUrl).toMatch(/^http:\/\/127\.0\.0\.1:9\/px/)
    expect(list.body.items[1].loginUrl).toBe('')
    expect(list.body.items[0].iconUrl).toMatch(/^data:image\/svg\+xml;base64,/)

    const off = await op.patch('/saas/channels/panzhi', { enabled: false })
    expect(off.status).toBe(200)
    expect(off.body).toMatchObject({ code: 'panzhi', enabled: false })
    expect((await op.get('/saas/channels')).body.items[1].enabled).toBe(false)
    expect((await op.patch('/saas/channels/panzhi', { enabled: true })).body.enabled).toBe(true)
    expect(logs(svc, '%交易平台 盼之')).toEqual(['禁用交易平台 盼之', '启用交易平台 盼之'])

    expect((await op.patch('/saas/channels/taobao', { enabled: false })).status).toBe(404)
    expect((await op.patch('/saas/channels/pangxie', { enabled: 'no' })).status).toBe(400)
    expect((await op.patch('/saas/channels/pangxie', {})).status).toBe(400)
  })

  it('needs the view key to read and the manage key to switch, in the platform workspace only', async () => {
    const viewer = (await platformUser(svc, op, ['platform.channels.view'])).client
    expect((await viewer.get('/saas/channels')).status).toBe(200)
    expect((await viewer.patch('/saas/channels/pangxie', { enabled: false })).status).toBe(403)
    const other = (await platformUser(svc, op, ['platform.catalog.view'])).client
    expect((await other.get('/saas/channels')).status).toBe(403)
    const { client: boss } = await registerTenant(svc, op)
    expect((await boss.get('/saas/channels')).status).toBe(403)
  })
})

describe('sync accounts', () => {
  let svc: Service
  let op: Client
  let market: Market
  let operator: { username: string; password: string }
  beforeAll(async () => {
    market = await startMarket({
      seed: {
        sellers: [
          { platform: 'pangxie', account: 'px_merchant', password: 'px-pass-1', identity: 'merchant' },
          { platform: 'pangxie', account: 'px_personal', password: 'px-pass-2', identity: 'personal' },
        ],
      },
    })
    svc = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    const signed = await signInOperator(svc)
    op = signed.client
    operator = { username: signed.username, password: signed.password }
  })
  afterAll(async () => {
    await svc?.cleanup()
    await market?.stop()
  })

  const loginRow = (id: string) =>
    dbExec(svc, `SELECT login_account, login_password, state FROM platform_logins WHERE id = '${id}'`, { settle: false }).trim()

  it('takes only encrypted bodies, one account per platform, and checks every field', async () => {
    const plain = await op.post('/saas/sync-accounts', { channelCode: 'pangxie', notes: '' })
    expect(plain.status).toBe(415)
    expect(plain.body.message).toBe('请求必须加密发送')

    const refusals: Array<[Record<string, unknown>, number, string]> = [
      [{ channelCode: 'taobao' }, 400, '该交易平台不支持同步账号'],
      [{ channelCode: 'panzhi', accountType: 'merchant' }, 400, '盼之同步账号不区分账号类型'],
      [{ channelCode: 'pangxie', accountType: 'vip' }, 400, '账号类型只能是商家身份或个人身份'],
      [{ channelCode: 'pangxie', loginAccount: 'a'.repeat(101) }, 400, '登录账号最多 100 个字符'],
      [{ channelCode: 'pangxie', password: 'p'.repeat(201) }, 400, '登录密码最多 200 个字符'],
      [{ channelCode: 'pangxie', notes: '注'.repeat(1001) }, 400, '备注最多 1000 个字'],
    ]
    for (const [body, status, message] of refusals) {
      const res = await op.postEncrypted('/saas/sync-accounts', body)
      expect([res.status, res.body?.message], JSON.stringify(body)).toEqual([status, message])
    }
    expect((await op.get('/saas/sync-accounts')).body.items).toEqual([])

    // the limits themselves are accepted (names and notes trimmed first)
    const made = await op.postEncrypted('/saas/sync-accounts', {
      channelCode: 'panzhi',
      notes: ` ${'注'.repeat(1000)} `,
      loginAccount: ` ${'a'.repeat(100)} `,
      password: 'p'.repeat(200),
    })
    expect(made.status).toBe(201)
    expect(made.body).toMatchObject({ channelCode: 'panzhi', accountType: '', loginAccountMasked: 'aaa****aa', credentialBound: true })
    const again = await op.postEncrypted('/saas/sync-accounts', { channelCode: 'panzhi' })
    expect([again.status, again.body.message]).toEqual([409, '该交易平台已有同步账号'])
    expect((await op.delete(`/saas/sync-accounts/${made.body.id}`)).status).toBe(204)
  })

  it('never answers the sign-in name or password, keeps them when not sent, and forgets them on delete', async () => {
    const made = await op.postEncrypted('/saas/sync-accounts', {
      channelCode: 'pangxie',
      notes: '运营用',
      loginAccount: 'px_merchant',
      password: 'px-pass-1',
    })
    expect(made.status).toBe(201)
    const id = made.body.id
    expect(made.body).toEqual({
      id,
      channelCode: 'pangxie',
      accountType: 'merchant',
      notes: '运营用',
      loginAccountMasked: 'px_****nt',
      credentialBound: true,
      externalUserId: '',
      enabled: true,
      connectionStatus: 'unverified',
    })
    const listed = await op.get('/saas/sync-accounts')
    expect(listed.text).not.toContain('px-pass-1')
    expect(listed.text).not.toContain('px_merchant')
    expect(listed.body.items).toEqual([made.body])
    expect(logs(svc, '%螃蟹同步账号')).toContain('设置螃蟹同步账号')

    const before = loginRow(id)
    const kept = await op.patchEncrypted(`/saas/sync-accounts/${id}`, { notes: '改备注' })
    expect(kept.status).toBe(200)
    expect(kept.body).toMatchObject({ notes: '改备注', loginAccountMasked: 'px_****nt', credentialBound: true })
    expect(loginRow(id)).toBe(before)
    expect((await op.patch(`/saas/sync-accounts/${id}`, { notes: 'x' })).status).toBe(415)

    // a short name: its first character and the stars
    const short = await op.patchEncrypted(`/saas/sync-accounts/${id}`, { loginAccount: '张三丰' })
    expect(short.body.loginAccountMasked).toBe('张****')
    expect(loginRow(id)).not.toBe(before)

    const del = await op.delete(`/saas/sync-accounts/${id}`)
    expect(del.status).toBe(204)
    expect(loginRow(id)).toBe('')
    expect((await op.get('/saas/sync-accounts')).body.items).toEqual([])
    expect((await op.delete(`/saas/sync-accounts/${id}`)).status).toBe(404)
  })

  it('is signed in by the platform login machine of a user who may manage platforms, with the set identity', async () => {
    const made = (await op.postEncrypted('/saas/sync-accounts', { channelCode: 'pangxie', accountType: 'merchant' })).body
    const { token } = await pairDevice(svc, operator, 'ops-pc', { kind: 'platform' })
    const agent = await connectAgent(svc, token)
    const capture = async (a: AgentClient, account: string, identity: string) => {
      const s = await market.session('pangxie', account)
      const id = `m-${randomBytes(3).toString('hex')}`
      a.send({
        t: 'login.captured',
        id,
        loginId: made.id,
        platform: 'pangxie',
        cookies: s.cookieHeader.split('; ').map((kv) => {
          const [name, value] = kv.split('=')
          return { name, value, domain: '127.0.0.1', path: '/', expires: 0, secure: false, httpOnly: true, sameSite: 'Lax' }
        }),
        userAgent: 'Mozilla/5.0 test',
        externalUserId: s.userId,
        identity,
        nickname: account,
        exchanges: [],
      })
      return { id, userId: s.userId }
    }
    const answerTo = async (a: AgentClient, id: string) => {
      for (let i = 0; i < 50; i++) {
        const m = a.received.find((x) => x.re === id)
        if (m) return m
        await new Promise((r) => setTimeout(r, 100))
      }
      throw new Error('no answer')
    }
    try {
      const targets = await agent.next('targets')
      expect(targets.items.map((t: any) => t.id)).toContain(made.id)

      // a personal account signed in for a merchant sync account is refused
      const wrong = await capture(agent, 'px_personal', 'personal')
      expect((await answerTo(agent, wrong.id)).message).toBe('登录的账号身份与设置的不一致')

      // a machine of a user who may use the platform machine but not manage platforms
      const helper = await platformUser(svc, op, ['platform.agent', 'platform.channels.view'])
      const paired = await pairDevice(svc, { username: helper.username, password: 'Password-1' }, 'helper-pc', { kind: 'platform' })
      const other = await connectAgent(svc, paired.token)
      try {
        const refused = await capture(other, 'px_merchant', 'merchant')
        expect((await answerTo(other, refused.id)).message).toBe('没有权限登录同步账号')
      } finally {
        other.close()
      }
      expect((await op.get('/saas/sync-accounts')).body.items[0].connectionStatus).toBe('unverified')

      const agent2 = await connectAgent(svc, token)
      try {
        const good = await capture(agent2, 'px_merchant', 'merchant')
        expect((await answerTo(agent2, good.id)).t).toBe('login.saved')
        const row = (await op.get('/saas/sync-accounts')).body.items[0]
        expect(row).toMatchObject({ connectionStatus: 'verified', externalUserId: good.userId })

        // another identity must sign in again
        const retyped = await op.patchEncrypted(`/saas/sync-accounts/${made.id}`, { accountType: 'personal' })
        expect(retyped.body).toMatchObject({ accountType: 'personal', connectionStatus: 'unverified' })
      } finally {
        agent2.close()
      }
    } finally {
      agent.close()
    }
  })

  it('needs the manage key for writes', async () => {
    const viewer = (await platformUser(svc, op, ['platform.channels.view'])).client
    expect((await viewer.get('/saas/sync-accounts')).status).toBe(200)
    expect((await viewer.postEncrypted('/saas/sync-accounts', { channelCode: 'panzhi' })).status).toBe(403)
    expect((await viewer.delete('/saas/sync-accounts/x')).status).toBe(403)
  })
})
