// Authorisation of listings by QR code and the re-check of a publication, with the
// stand-in marketplace: 螃蟹 verification, 盼之 "授权上号" with an expired code and a
// restart, failed and manual answers, the read limit of scan-state polls.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { sqlText } from './harness'
import { ok, sleep, sql, until } from './tasks-fixture'
import { listings, makeAccount, makeStore, startEnv, type Env } from './listing-fixture'

let env: Env
let px: string
let pz: string

beforeAll(async () => {
  env = await startEnv()
  px = await makeStore(env, { platform: 'pangxie', seller: 'px_a', name: '螃蟹甲' })
  pz = await makeStore(env, { platform: 'panzhi', seller: 'pz_a', name: '盼之甲', phone: '13800000000' })
})

afterAll(async () => {
  await env?.svc.cleanup()
  await env?.market.stop()
})

async function listedOn(store: string, state: string) {
  const a = makeAccount(env)
  await ok(env.dealer.post('/game-accounts/distribute', { action: 'list', accountIds: [a.id], storeIds: [store] }))
  const [l] = await until(
    () => listings(env, `account_id = ${sqlText(a.id)}`),
    (ls) => ls[0]?.state === state,
  )
  const act = (action: string) => env.dealer.post(`/game-accounts/${a.id}/listings/${l.id}/actions/${action}`, {})
  return { a, l, act }
}

const authCode = async (platform: string, productId: string) => {
  const codes = (await env.market.call('GET', `/auth?platform=${platform}`)).body.codes as Array<{
    id: string
    productId: string
    status: string
  }>
  return codes.filter((c) => c.productId === productId).at(-1)!
}

const statusReads = async () => {
  const r = await env.market.call('GET', '/counters')
  return (r.body.pangxie.byRoute['GET /api/auth/status'] ?? 0) + (r.body.panzhi.byRoute?.['GET /api/v1/authorize/{authNo}'] ?? 0)
}

describe('螃蟹 verification', () => {
  it('relays the code as a PNG and follows the scan to its end', async () => {
    const { l, act } = await listedOn(px, '待审核')
    const first = await ok(act('auth'))
    expect(first.auth).toMatchObject({ kind: 'verify', status: '待扫码', qrPlatform: '螃蟹APP' })
    expect(first.auth.qrCode).toMatch(/^data:image\/png;base64,/)
    const code = await authCode('pangxie', l.externalId)
    await env.market.call('POST', `/auth/pangxie/${code.id}/scan`, {})
    const scanning = await until(
      async () => (await ok(act('auth-status'))).auth,
      (a) => a.status === '授权中',
    )
    expect(scanning.qrCode).toMatch(/^data:image\/png;base64,/)
    await env.market.call('POST', `/auth/pangxie/${code.id}/fail`, { message: '扫码账号与店铺不符' })
    const failed = await until(
      async () => (await ok(act('auth-status'))).auth,
      (a) => a.status === '授权失败',
    )
    expect(failed.message).toBe('扫码账号与店铺不符')

    await ok(act('auth'))
    const second = await authCode('pangxie', l.externalId)
    await env.market.call('POST', `/auth/pangxie/${second.id}/manual`, { message: '请联系平台客服' })
    const manual = await until(
      async () => (await ok(act('auth-status'))).auth,
      (a) => a.status === '需人工处理',
    )
    expect(manual.message).toBe('请联系平台客服')
  })

  it('reads the scan state at most once per listing every 2 s', async () => {
    const { act } = await listedOn(px, '待审核')
    await ok(act('auth'))
    const before = await statusReads()
    const start = Date.now()
    for (let i = 0; i < 20; i++) {
      await Promise.all([ok(act('auth-status')), ok(act('auth-status'))])
      await sleep(Math.max(0, start + (i + 1) * 480 - Date.now()))
    }
    expect(Date.now() - start).toBeLessThan(10_500)
    expect((await statusReads()) - before).toBeLessThanOrEqual(6)
  })

  it('refuses what does not apply', async () => {
    const { act } = await listedOn(px, '待审核')
    const cases: Array<[string, number, string]> = [
      ['auth-restart', 409, '只有盼之商品可以重新获取二维码'],
      ['publish-recheck', 409, '该店铺记录没有待查询的发布结果'],
      ['auth-status', 409, '该店铺记录没有进行中的授权'],
    ]
    for (const [action, status, message] of cases) {
      const r = await act(action)
      expect([action, r.status, r.body.message]).toEqual([action, status, message])
    }
  })
})

describe('盼之 授权上号', () => {
  it('expires, restarts and resumes the publication after the scan', async () => {
    const { l, act } = await listedOn(pz, '待发布')
    let r = await act('auth')
    expect([r.status, r.body.message]).toEqual([409, '该店铺记录无需授权'])
    await env.market.call('POST', `/products/panzhi/${l.externalId}/step`, { step: '授权上号' })
    await until(
      () => listings(env, `id = ${sqlText(l.id)}`)[0],
      (x) => x.publishStep === '授权上号',
    )
    // This time the platform sends its code as a text payload: the service draws the picture.
    await env.market.call('PUT', '/settings', { platform: 'panzhi', authTtlSeconds: 1, qrText: true })
    try {
      const first = await ok(act('auth'))
      expect(first.auth).toMatchObject({ kind: 'login', status: '待扫码', qrCode: expect.stringMatching(/^data:image\/png;base64,/) })
      await sleep(2100)
      const expired = (await ok(act('auth-status'))).auth
      expect([expired.status, expired.message]).toEqual(['授权失败', '二维码已过期'])
    } finally {
      await env.market.call('PUT', '/settings', { platform: 'panzhi', authTtlSeconds: 120, qrText: false })
    }
    const restarted = await ok(act('auth-restart'))
    expect(restarted.auth.status).toBe('待扫码')
    const code = await authCode('panzhi', l.externalId)
    expect(code.status).toBe('待扫码')
    await env.market.call('POST', `/auth/panzhi/${code.id}/succeed`, {})
    await sleep(2100)
    expect((await ok(act('auth-status'))).auth.status).toBe('授权成功')
    await env.market.call('POST', `/products/panzhi/${l.externalId}/review`, { approve: true })
    await until(
      () => listings(env, `id = ${sqlText(l.id)}`)[0],
      (x) => x.state === '上架中',
    )
  })

  it('restarts the follow-up of a publication whose result did not come in time', async () => {
    const { a, l, act } = await listedOn(pz, '待发布')
    // Ten minutes pass without a result.
    const old = new Date(Date.now() - 3600_000).toISOString()
    sql(
      env.svc,
      `UPDATE platform_task_items SET step_state = '{"phase":"watch","watchSince":"${old}"}' WHERE listing_id = ${sqlText(l.id)}`,
    )
    const timedOut = await until(
      () => sql(env.svc, `SELECT COALESCE(publish_watch, '') FROM account_listings WHERE id = ${sqlText(l.id)}`),
      (w) => w.includes('查询超时'),
      30_000,
    )
    expect(JSON.parse(timedOut)).toEqual({ status: '查询超时', message: '平台 10 分钟内未返回发布结果' })
    const again = await ok(act('publish-recheck'))
    expect(again.publishWatch).toEqual({ status: '查询中' })
    await env.market.call('POST', `/products/panzhi/${l.externalId}/review`, { approve: true })
    await until(
      () => listings(env, `account_id = ${sqlText(a.id)}`)[0],
      (x) => x.state === '上架中',
    )
  })
})
