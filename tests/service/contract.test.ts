// Public contract of the service: status, key, envelopes, sign-in over JWE
// and its refusals, identity shape, logout.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { base64url, CompactEncrypt, importJWK } from 'jose'
import { Client, dbExec, signIn, startService, type Service } from './harness'

let svc: Service

beforeAll(async () => {
  svc = await startService()
})
afterAll(async () => {
  await svc?.cleanup()
})

function expectEnvelope(res: { status: number; body: any; headers: Headers }, status: number) {
  expect(res.status).toBe(status)
  expect(typeof res.body.code).toBe('string')
  expect(res.body.code).toMatch(/^[A-Z][A-Z0-9_]*$/)
  expect(res.body.message).toMatch(/[\u3400-\u9fff]/)
  expect(typeof res.body.requestId).toBe('string')
  expect(res.body.requestId.length).toBeGreaterThan(8)
  expect(res.headers.get('x-request-id')).toBe(res.body.requestId)
}

describe('public contract', () => {
  it('answers the status probe with a JSON object without a session', async () => {
    const res = await svc.client().get('/auth/status')
    expect(res.status).toBe(200)
    expect(res.body).toBeTypeOf('object')
    expect(res.body.ok).toBe(true)
  })

  it('publishes exactly one RSA-OAEP-256 encryption key', async () => {
    const res = await svc.client().get('/common/jwe/public_keys')
    expect(res.status).toBe(200)
    expect(res.body.keys).toHaveLength(1)
    const k = res.body.keys[0]
    expect(k).toMatchObject({ alg: 'RSA-OAEP-256', kty: 'RSA', use: 'enc' })
    for (const f of ['kid', 'n', 'e']) expect(k[f]).toMatch(/^[A-Za-z0-9_-]+$/)
    expect(base64url.decode(k.n).length).toBe(384) // 3072 bits
  })

  it('answers unknown API paths with a JSON 404 and unknown methods with 405', async () => {
    const c = svc.client()
    expectEnvelope(await c.get('/no/such/thing'), 404)
    expectEnvelope(await c.get(''), 404)
    expectEnvelope(await c.delete('/auth/status'), 405)
  })

  it('gives 401 with a Chinese message and request id without a session', async () => {
    const c = svc.client()
    expectEnvelope(await c.get('/auth/me'), 401)
    expectEnvelope(await c.get('/navigation/recent'), 401)
    // a made-up cookie is no session
    c.cookies.set('orv_session', randomBytes(32).toString('hex'))
    expectEnvelope(await c.get('/auth/me'), 401)
  })

  it('answers logout with 204 even without a session', async () => {
    const res = await svc.client().post('/auth/logout')
    expect(res.status).toBe(204)
    expect(res.text).toBe('')
  })
})

describe('sign-in', () => {
  it('signs in with a JWE body and sets an HttpOnly session cookie', async () => {
    const c = svc.client()
    const res = await c.login(svc.adminUsername, svc.adminPassword)
    expect(res.status).toBe(204)
    const cookie = res.headers.getSetCookie().find((s) => s.startsWith('orv_session='))!
    expect(cookie).toMatch(/HttpOnly/)
    expect(cookie).toMatch(/SameSite=Lax/)
    expect(cookie).toMatch(/Path=\//)
    expect(cookie).not.toMatch(/Secure/) // plain http on loopback
    expect(c.cookies.get('orv_session')).toMatch(/^[0-9a-f]{64}$/)
    const me = await c.get('/auth/me')
    expect(me.status).toBe(200)
    expect(me.body.username).toBe(svc.adminUsername)
    expect(me.body.isSuperAdmin).toBe(true)
    expect(me.body.workspace).toBe('platform')
    expect(me.body.mustChangeCredentials).toBe(true)
  })

  it('issues a new session id on every sign-in (no fixation)', async () => {
    const c = svc.client()
    c.cookies.set('orv_session', 'a'.repeat(64))
    await c.login(svc.adminUsername, svc.adminPassword)
    const first = c.cookies.get('orv_session')
    expect(first).not.toBe('a'.repeat(64))
    await c.login(svc.adminUsername, svc.adminPassword)
    expect(c.cookies.get('orv_session')).not.toBe(first)
  })

  it('refuses wrong credentials with one message and never 2xx', async () => {
    const c = svc.client()
    const wrongPassword = await c.login(svc.adminUsername, 'not-the-password')
    const unknownUser = await c.login('nobody-here', 'whatever-password')
    expectEnvelope(wrongPassword, 401)
    expectEnvelope(unknownUser, 401)
    expect(wrongPassword.body.message).toBe(unknownUser.body.message)
    expect(c.cookies.has('orv_session')).toBe(false)
  })

  it('locks a name out after ten failures, whatever the password', async () => {
    const c = svc.client()
    for (let i = 0; i < 10; i++) expect((await c.login('lockme', `wrong-${i}`)).status).toBe(401)
    const locked = await c.login('lockme', 'any-password')
    expect(locked.status).toBe(429)
    expect(locked.body.message).toMatch(/[\u3400-\u9fff]/)
  })

  it('requires both fields', async () => {
    const c = svc.client()
    expectEnvelope(await c.login('', 'x'), 400)
    expectEnvelope(await c.login(svc.adminUsername, ''), 400)
  })

  it('refuses plain JSON, broken, replayed and tampered tokens, and other algorithms', async () => {
    const c = svc.client()
    const body = { username: svc.adminUsername, password: svc.adminPassword, rememberAccount: false, client: 'web' }
    // plain JSON on an encrypted endpoint
    expectEnvelope(await c.post('/auth/login', body), 415)
    const send = (token: string) => c.request('POST', '/auth/login', { body: token, headers: { 'Content-Type': 'application/jose' } })
    // broken
    expectEnvelope(await send('not.a.jwe'), 400)
    expectEnvelope(await send('a.b.c.d.e'), 400)
    // replay
    const token = await c.jwe(body)
    expect((await send(token)).status).toBe(204)
    const replay = await send(token)
    expectEnvelope(replay, 400)
    expect(replay.body.code).toBe('JWE_INVALID')
    // tampered ciphertext
    const parts = (await c.jwe(body)).split('.')
    const ct = base64url.decode(parts[3])
    ct[0] ^= 1
    parts[3] = base64url.encode(ct)
    expect((await send(parts.join('.'))).body.code).toBe('JWE_INVALID')
    // tampered header (AAD): kid changed after encryption
    const p2 = (await c.jwe(body)).split('.')
    const h = JSON.parse(new TextDecoder().decode(base64url.decode(p2[0])))
    h.jti = randomBytes(16).toString('hex')
    p2[0] = base64url.encode(JSON.stringify(h))
    expect((await send(p2.join('.'))).body.code).toBe('JWE_INVALID')
    // stale iat, malformed jti, unknown kid
    expect((await send(await c.jwe(body, { iat: Math.floor(Date.now() / 1000) - 3600 }))).status).toBe(400)
    expect((await send(await c.jwe(body, { jti: 'XYZ' }))).status).toBe(400)
    expect((await send(await c.jwe(body, { kid: 'other' }))).status).toBe(400)
  })

  it('refuses a header that names another algorithm', async () => {
    const c = svc.client()
    const token = await c.jwe({ username: 'x', password: 'y' })
    const parts = token.split('.')
    for (const alg of ['RSA-OAEP', 'dir', 'none']) {
      const h = JSON.parse(new TextDecoder().decode(base64url.decode(parts[0])))
      h.alg = alg
      const forged = [base64url.encode(JSON.stringify(h)), ...parts.slice(1)].join('.')
      const res = await c.request('POST', '/auth/login', { body: forged, headers: { 'Content-Type': 'application/jose' } })
      expect(res.status).toBe(400)
      expect(res.body.code).toBe('JWE_INVALID')
    }
  })

  it('logs out: the session ends and the cookie is expired', async () => {
    const c = await signIn(svc)
    const cookie = c.cookies.get('orv_session')!
    const res = await c.post('/auth/logout')
    expect(res.status).toBe(204)
    expect(res.headers.getSetCookie().join()).toMatch(/Max-Age=0/)
    const stale = new Client(svc.origin)
    stale.cookies.set('orv_session', cookie)
    expect((await stale.get('/auth/me')).status).toBe(401)
  })
})

describe('request envelope', () => {
  it('refuses malformed JSON, non-JSON content types and oversized bodies', async () => {
    const c = await signIn(svc)
    const bad = await c.request('POST', '/navigation/recent', { body: '{"path":', headers: { 'Content-Type': 'application/json' } })
    expect([400, 403]).toContain(bad.status) // 403 while the initial credentials gate is up
    const form = await c.request('POST', '/auth/logout', { body: 'a=b', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } })
    expect(form.status).toBe(415)
    const huge = 'x'.repeat(17 * 1024 * 1024)
    const big = await c.request('POST', '/auth/logout', { body: JSON.stringify({ huge }), headers: { 'Content-Type': 'application/json' } })
    expect(big.status).toBe(413)
    expect(big.body.message).toMatch(/[\u3400-\u9fff]/)
  })
})

describe('key rotation', () => {
  it('publishes a new key when the current one is old and still accepts the previous one', async () => {
    const c = svc.client()
    const before = (await c.get('/common/jwe/public_keys')).body.keys[0]
    // age the key, then run the jobs now instead of waiting for the schedule
    dbExec(svc, "UPDATE jwe_keys SET created_at = '2020-01-01T00:00:00.000Z'", { settle: false })
    await svc.runJobs()
    const after = (await c.get('/common/jwe/public_keys')).body.keys[0]
    expect(after.kid).not.toBe(before.kid)
    expect((await c.get('/common/jwe/public_keys')).body.keys).toHaveLength(1)
    // a token made with the previous key just before the rotation still works
    const key = await importJWK(before, 'RSA-OAEP-256')
    const token = await new CompactEncrypt(
      new TextEncoder().encode(
        JSON.stringify({ username: svc.adminUsername, password: svc.adminPassword, rememberAccount: false, client: 'web' }),
      ),
    )
      .setProtectedHeader({
        alg: 'RSA-OAEP-256',
        enc: 'A256GCM',
        kid: before.kid,
        iat: Math.floor(Date.now() / 1000),
        jti: randomBytes(16).toString('hex'),
      })
      .encrypt(key)
    const res = await c.request('POST', '/auth/login', { body: token, headers: { 'Content-Type': 'application/jose' } })
    expect(res.status).toBe(204)
  }, 60_000)
})
