// Pictures from the phone over real HTTP: the desktop's link and poll, the public page's two calls
// with their picture rules and caps, the hold-off for unknown tokens, and the restricted phone
// listener (what it serves, what it never does).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { dbExec, freePort, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'
import { JPEG, PNG, WEBP, png } from './pictures'

let svc: Service
let dealer: Client
let colleague: Client
let anon: Client

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

const picture = (buf: Buffer, mimeType = 'image/png', purpose = 'cover') => ({ data: buf.toString('base64'), mimeType, purpose })

beforeAll(async () => {
  svc = await startService()
  const operator = (await signInOperator(svc)).client
  const t = await registerTenant(svc, operator)
  dealer = t.client
  // A colleague of the same tenant with the same rights: the link is the creator's alone.
  const roleId = `r${randomBytes(6).toString('hex')}`
  dbExec(
    svc,
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${t.tenantId}', 'pics', '图片', 1, '["account.view","account.screenshots"]', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    { settle: false },
  )
  const dept = await ok(dealer.post('/departments', { name: '运营部', parentId: '', enabled: true }))
  const name = `col${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  await ok(
    dealer.postEncrypted('/employees', { name: '同事', enabled: true, departmentId: dept.id, username: name, password, roles: [roleId] }),
  )
  colleague = await signIn(svc, name, password)
  anon = svc.client()
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('phone upload links', () => {
  it('delivers pictures once, again after a lost answer, and ends on close', async () => {
    const link = await ok(dealer.post('/phone-uploads', { label: ' 首图 ', purpose: 'cover' }), 201)
    expect(link).toEqual({ id: expect.any(String), token: expect.stringMatching(/^[A-Za-z0-9_-]{43}$/), lanHosts: [] })
    const pub = `/public/phone-uploads/${link.token}`
    expect(await ok(anon.get(pub))).toEqual({ label: '首图', purpose: 'cover' })
    await ok(anon.post(pub, picture(PNG)), 204)
    await ok(anon.post(pub, picture(JPEG, 'image/jpeg', 'product_detail')), 204)

    const first = await ok(dealer.get(`/phone-uploads/${link.id}`))
    expect(first.received).toBe(2)
    expect(first.items.map((i: any) => [i.seq, i.mimeType, i.purpose])).toEqual([
      [1, 'image/png', 'cover'],
      [2, 'image/jpeg', 'product_detail'],
    ])
    expect(first.items[0].data).toBe(PNG.toString('base64'))
    expect((await ok(dealer.get(`/phone-uploads/${link.id}`))).items).toEqual([])
    // The answer acknowledged up to 1: the second comes again.
    const again = await ok(dealer.get(`/phone-uploads/${link.id}?after=1`))
    expect(again.items.map((i: any) => i.seq)).toEqual([2])
    expect((await ok(dealer.get(`/phone-uploads/${link.id}?after=2`))).items).toEqual([])

    // Only the creator polls.
    expect((await colleague.get(`/phone-uploads/${link.id}`)).status).toBe(404)
    expect((await colleague.delete(`/phone-uploads/${link.id}`)).status).toBe(204)
    expect((await dealer.get(`/phone-uploads/${link.id}`)).status).toBe(200)

    expect((await dealer.delete(`/phone-uploads/${link.id}`)).status).toBe(204)
    expect((await dealer.delete(`/phone-uploads/${link.id}`)).status).toBe(204)
    expect((await anon.get(pub)).status).toBe(404)
    expect((await anon.post(pub, picture(PNG))).status).toBe(404)
    expect((await dealer.get(`/phone-uploads/${link.id}`)).status).toBe(404)
  })

  it('refuses bad links, bad pictures, an expired link and the 61st picture', async () => {
    for (const [body, message] of [
      [{ label: '', purpose: 'cover' }, '请填写上传说明'],
      [{ label: '图'.repeat(51), purpose: 'cover' }, '上传说明最多 50 个字'],
      [{ label: '图', purpose: 'attribute' }, '不支持的截图用途'],
    ] as const) {
      const res = await dealer.post('/phone-uploads', body)
      expect(res.status).toBe(400)
      expect(res.body.message).toBe(message)
    }
    expect((await anon.post('/phone-uploads', { label: 'x', purpose: 'cover' })).status).toBe(401)

    const link = await ok(dealer.post('/phone-uploads', { label: '详情', purpose: 'product_detail' }), 201)
    const pub = `/public/phone-uploads/${link.token}`
    const html = Buffer.from('<!doctype html><script>alert(1)</script>')
    const cases: [object, number, string][] = [
      [picture(html), 400, '图片内容与格式不符'],
      [picture(PNG, 'image/gif'), 400, '仅支持 PNG、JPEG 或 WebP 图片'],
      [picture(PNG, 'image/png', 'attribute'), 400, '不支持的截图用途'],
      [picture(Buffer.alloc(5 * 1024 * 1024 + 1, 1)), 413, '图片过大，请裁剪后再上传'],
    ]
    for (const [body, status, message] of cases) {
      const res = await anon.post(pub, body)
      expect(res.status, message).toBe(status)
      expect(res.body.message).toBe(message)
    }
    for (let i = 0; i < 60; i++)
      await ok(anon.post(pub, picture(i % 2 ? WEBP : png(2, 2), i % 2 ? 'image/webp' : 'image/png', 'wallet')), 204)
    const full = await anon.post(pub, picture(PNG))
    expect(full.status).toBe(409)
    expect(full.body.message).toBe('本次最多上传 60 张图片，请在电脑上重新打开「手机扫码上传」')
    // One answer carries at most eight pictures; `received` counts them all.
    const poll = await ok(dealer.get(`/phone-uploads/${link.id}?after=0`))
    expect(poll.received).toBe(60)
    expect(poll.items.map((i: any) => i.seq)).toEqual([1, 2, 3, 4, 5, 6, 7, 8])

    const late = await ok(dealer.post('/phone-uploads', { label: '过期', purpose: 'cover' }), 201)
    dbExec(svc, `UPDATE phone_upload_sessions SET expires_at = '2020-01-01T00:00:00.000Z' WHERE id = '${late.id}'`, { settle: false })
    expect((await anon.post(`/public/phone-uploads/${late.token}`, picture(PNG))).status).toBe(404)
    expect((await dealer.get(`/phone-uploads/${late.id}`)).status).toBe(404)
    // The sweep removes ended links with their pictures.
    await svc.runJobs()
    expect(dbExec(svc, `SELECT COUNT(*) FROM phone_upload_sessions WHERE id = '${late.id}'`, { settle: false }).trim()).toBe('0')
  })

  it('keeps twenty open links per user, closing the oldest', async () => {
    const links = []
    for (let i = 0; i < 21; i++) links.push(await ok(dealer.post('/phone-uploads', { label: `链接${i}`, purpose: 'game' }), 201))
    expect((await anon.get(`/public/phone-uploads/${links[20].token}`)).status).toBe(200)
    const open = await Promise.all(links.map(async (l) => (await dealer.get(`/phone-uploads/${l.id}`)).status))
    expect(open.filter((s) => s === 200)).toHaveLength(20)
  })

  // Last: it holds this address off for ten minutes.
  it('holds off an address that keeps trying unknown tokens', async () => {
    // The earlier tests' closed and expired links counted too: start from a clean slate.
    dbExec(svc, "DELETE FROM attempt_counters WHERE key LIKE 'phone-upload-unknown:%'", { settle: false })
    const statuses = []
    for (let i = 0; i < 21; i++) statuses.push((await anon.get(`/public/phone-uploads/${randomBytes(32).toString('base64url')}`)).status)
    expect(statuses.slice(0, 20).every((s) => s === 404)).toBe(true)
    expect(statuses[20]).toBe(429)
    const link = await ok(dealer.post('/phone-uploads', { label: '正常', purpose: 'cover' }), 201)
    const held = await anon.get(`/public/phone-uploads/${link.token}`)
    expect(held.status).toBe(429)
    expect(held.body.message).toBe('请求过于频繁，请稍后再试')
  })
})

describe('the phone listener', () => {
  let phone: Service
  let port: number
  let ui: string
  const raw = (path: string, init: RequestInit = {}) => fetch(`http://127.0.0.1:${port}${path}`, { redirect: 'manual', ...init })

  beforeAll(async () => {
    ui = mkdtempSync(join(tmpdir(), 'orv-ui-'))
    mkdirSync(join(ui, 'assets'))
    writeFileSync(join(ui, 'index.html'), '<!doctype html><title>app</title>')
    writeFileSync(join(ui, 'assets', 'app.js'), 'console.log(1)')
    writeFileSync(join(ui, 'favicon.svg'), '<svg xmlns="http://www.w3.org/2000/svg"/>')
    port = await freePort()
    phone = await startService({
      args: ['--ui', ui, '--phone-listen', `127.0.0.1:${port}`, '--lan-host', `127.0.0.1:${port}`, '--slow-request-ms', '0'],
    })
    await phone.waitForOutput(`手机上传地址 http://127.0.0.1:${port}`)
  })

  afterAll(async () => {
    await phone?.cleanup()
    rmSync(ui, { recursive: true, force: true })
  })

  it('serves the phone page, its files and its two calls, and nothing else', async () => {
    const operator = (await signInOperator(phone)).client
    const { client } = await registerTenant(phone, operator)
    const link = await ok(client.post('/phone-uploads', { label: '手机', purpose: 'cover' }), 201)
    expect(link.lanHosts).toEqual([`127.0.0.1:${port}`])

    const page = await raw(`/m/upload/${link.token}`)
    expect(page.status).toBe(200)
    expect(await page.text()).toContain('<title>app</title>')
    expect(page.headers.get('cache-control')).toBe('no-store')
    expect(page.headers.get('referrer-policy')).toBe('no-referrer')
    expect((await raw('/assets/app.js')).status).toBe(200)
    expect((await raw('/favicon.svg')).status).toBe(200)

    const cookie = client.cookieHeader()
    const pub = `/api/v1/public/phone-uploads/${link.token}`
    const read = await raw(pub, { headers: { Cookie: cookie, Origin: 'http://evil.example' } })
    expect(await read.json()).toEqual({ label: '手机', purpose: 'cover' })
    expect(read.headers.get('access-control-allow-origin')).toBeNull()
    const sent = await raw(pub, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Cookie: cookie },
      body: JSON.stringify(picture(PNG)),
    })
    expect(sent.status).toBe(204)

    const refused = [
      raw('/api/v1/auth/me', { headers: { Cookie: cookie } }),
      raw('/api/v1/game-accounts', { headers: { Cookie: cookie } }),
      raw(`/api/v1/phone-uploads/${link.id}`, { headers: { Cookie: cookie } }),
      raw('/api/v1/auth/status'),
      raw('/'),
      raw('/accounts'),
      raw('/index.html'),
      raw('/m/upload/a/b'),
      raw(pub, { method: 'OPTIONS', headers: { Origin: 'http://evil.example', 'Access-Control-Request-Method': 'POST' } }),
      raw('/api/v1/auth/login', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }),
    ]
    for (const res of await Promise.all(refused)) {
      expect(res.status, res.url).toBe(404)
      expect(res.headers.get('set-cookie'), res.url).toBeNull()
    }
    // The main listener still answers the signed-in desktop.
    const poll = await ok(client.get(`/phone-uploads/${link.id}?after=0`))
    expect(poll.items).toHaveLength(1)

    // Neither log keeps the token.
    await expect
      .poll(() =>
        dbExec(phone, "SELECT COUNT(*) FROM slow_requests WHERE path = '/public/phone-uploads/{token}'", { settle: false }).trim(),
      )
      .toBe('2')
    const logs =
      dbExec(phone, 'SELECT path FROM slow_requests', { settle: false }) +
      dbExec(phone, 'SELECT action FROM operation_logs', { settle: false })
    expect(logs).toContain('开启手机扫码上传（手机）')
    expect(logs).not.toContain(link.token)
  })

  it('reports a phone address it cannot bind on one line and runs on', async () => {
    const other = await startService({ args: ['--phone-listen', `127.0.0.1:${port}`] })
    try {
      await other.waitForOutput('phone listener off')
      expect(
        other
          .output()
          .split('\n')
          .filter((l) => l.includes('phone listener off')),
      ).toHaveLength(1)
      expect((await other.client().get('/auth/status')).status).toBe(200)
    } finally {
      await other.cleanup()
    }
  })
})
