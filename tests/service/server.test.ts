// The program around the routes: cross-origin rules, the served interface,
// the command line's refusals, shutdown and durability.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { spawn, spawnSync } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { freePort, freshDatabase, registerTenant, serviceBin, signIn, signInOperator, startService, type Service } from './harness'

let svc: Service
let uiDir: string

beforeAll(async () => {
  uiDir = mkdtempSync(join(tmpdir(), 'orv-ui-'))
  mkdirSync(join(uiDir, 'assets'))
  writeFileSync(join(uiDir, 'index.html'), '<!doctype html><title>工作台</title><div id="app"></div>')
  writeFileSync(join(uiDir, 'assets', 'app-1234.js'), 'console.log(1)')
  svc = await startService({ args: ['--ui', uiDir, '--allow-origin', 'https://extra.example'] })
})
afterAll(async () => {
  await svc?.cleanup()
  rmSync(uiDir, { recursive: true, force: true })
})

describe('cross-origin use', () => {
  it('answers preflights for the desktop origins and --allow-origin only', async () => {
    for (const origin of ['ui://localhost', 'http://ui.localhost', 'https://extra.example']) {
      const res = await fetch(`${svc.origin}/api/v1/auth/login`, {
        method: 'OPTIONS',
        headers: {
          Origin: origin,
          'Access-Control-Request-Method': 'POST',
          'Access-Control-Request-Headers': 'content-type,idempotency-key',
        },
      })
      expect(res.status, origin).toBe(204)
      expect(res.headers.get('access-control-allow-origin')).toBe(origin)
      expect(res.headers.get('access-control-allow-credentials')).toBe('true')
      expect(res.headers.get('access-control-allow-methods')).toMatch(/PATCH/)
      expect(res.headers.get('access-control-allow-headers')).toMatch(/Idempotency-Key/)
    }
    const evil = await fetch(`${svc.origin}/api/v1/auth/login`, {
      method: 'OPTIONS',
      headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'POST' },
    })
    expect(evil.status).toBe(403)
    expect(evil.headers.get('access-control-allow-origin')).toBeNull()
  })

  it('never reflects an unknown origin and exposes the request id to allowed ones', async () => {
    const ok = await fetch(`${svc.origin}/api/v1/auth/status`, { headers: { Origin: 'ui://localhost' } })
    expect(ok.headers.get('access-control-allow-origin')).toBe('ui://localhost')
    expect(ok.headers.get('access-control-expose-headers')).toMatch(/X-Request-Id/)
    const evil = await fetch(`${svc.origin}/api/v1/auth/status`, { headers: { Origin: 'https://evil.example' } })
    expect(evil.status).toBe(200)
    expect(evil.headers.get('access-control-allow-origin')).toBeNull()
  })

  it('refuses state-changing requests from other origins before they run', async () => {
    const c = await signIn(svc)
    const me = await c.get('/auth/me')
    expect(me.status).toBe(200)
    const res = await c.request('POST', '/auth/logout', { headers: { Origin: 'https://evil.example' } })
    expect(res.status).toBe(403)
    expect(res.body.code).toBe('ORIGIN_NOT_ALLOWED')
    expect((await c.get('/auth/me')).status).toBe(200) // still signed in
    // the desktop origin and the service's own origin may write
    expect((await c.request('POST', '/auth/logout', { headers: { Origin: 'ui://localhost' } })).status).toBe(204)
    expect((await c.get('/auth/me')).status).toBe(401)
    const c2 = await signIn(svc)
    const same = await c2.request('POST', '/auth/logout', { headers: { Origin: svc.origin } })
    expect(same.status).toBe(204)
  })

  it('signs in from the desktop origin with a cookie it accepts', async () => {
    const c = svc.client()
    const token = await c.jwe({ username: svc.adminUsername, password: svc.adminPassword, rememberAccount: true, client: 'desktop' })
    const res = await c.request('POST', '/auth/login', {
      body: token,
      headers: { 'Content-Type': 'application/jose', Origin: 'ui://localhost' },
    })
    expect(res.status).toBe(204)
    expect(res.headers.get('access-control-allow-origin')).toBe('ui://localhost')
    const cookie = res.headers.getSetCookie()[0]
    expect(cookie).toMatch(/HttpOnly/)
    expect(cookie).toMatch(/SameSite=Lax/)
    expect((await c.get('/auth/me', { Origin: 'ui://localhost' })).status).toBe(200)
  })
})

describe('the served interface', () => {
  it('serves files, falls back to index.html for page routes, never for /api/v1', async () => {
    const index = await fetch(`${svc.origin}/`)
    expect(index.status).toBe(200)
    expect(index.headers.get('content-type')).toMatch(/text\/html/)
    expect(await index.text()).toContain('<div id="app">')
    const deep = await fetch(`${svc.origin}/inventory/accounts?tab=all`)
    expect(deep.status).toBe(200)
    expect(await deep.text()).toContain('<div id="app">')
    const asset = await fetch(`${svc.origin}/assets/app-1234.js`)
    expect(asset.headers.get('content-type')).toMatch(/javascript/)
    expect(asset.headers.get('cache-control')).toMatch(/immutable/)
    const traversal = await fetch(`${svc.origin}/..%2f..%2fetc%2fpasswd`)
    expect(await traversal.text()).toContain('<div id="app">')
    const api = await fetch(`${svc.origin}/api/v1/inventory/accounts`)
    expect(api.status).toBe(404)
    expect(api.headers.get('content-type')).toMatch(/application\/json/)
    expect((await api.json()).message).toBe('接口不存在')
  })
})

describe('command line', () => {
  const run = (args: string[]) => spawnSync(serviceBin, args, { encoding: 'utf8', timeout: 20_000 })

  it('ends at once with exit code 2 and one line naming the setting', async () => {
    const data = mkdtempSync(join(tmpdir(), 'orv-bad-'))
    const notAFolder = join(data, 'file')
    writeFileSync(notAFolder, 'x')
    const port = await freePort()
    const cases: Array<[string[], string]> = [
      [['--listen', 'nonsense', '--data', data], '--listen'],
      [['--listen', '127.0.0.1:70000', '--data', data], '--listen'],
      [['--listen', `127.0.0.1:${svc.port}`, '--data', data], '--listen'], // taken
      [['--listen', `127.0.0.1:${port}`, '--data', join(notAFolder, 'x')], '--data'],
      [
        ['--listen', `127.0.0.1:${port}`, '--data', data, '--database', `postgresql://nobody@127.0.0.1:${await freePort()}/none`],
        '--database',
      ],
      [['--listen', `127.0.0.1:${port}`, '--data', data, '--database', 'mysql://x'], '--database'],
      [['--no-such-flag'], 'no-such-flag'],
      [['--listen', `127.0.0.1:${port}`, '--data', data, '--max-connections', '0'], '--max-connections'],
    ]
    for (const [args, setting] of cases) {
      const r = run(args)
      expect(r.status, args.join(' ')).toBe(2)
      const lines = r.stderr.trim().split('\n')
      expect(lines).toHaveLength(1)
      expect(lines[0]).toContain(setting)
    }
    rmSync(data, { recursive: true, force: true })
  }, 60_000)

  it('prints the generated initial password exactly once', async () => {
    const data = mkdtempSync(join(tmpdir(), 'orv-first-'))
    const database = freshDatabase()
    // runs the service until it listens, then stops it; its standard output up to then
    const start = async () => {
      const proc = spawn(
        serviceBin,
        ['--listen', `127.0.0.1:${await freePort()}`, '--data', data, ...(database ? ['--database', database] : [])],
        { stdio: ['ignore', 'pipe', 'inherit'] },
      )
      let stdout = ''
      proc.stdout.on('data', (d) => {
        stdout += d.toString()
      })
      const exited = new Promise((r) => proc.once('exit', r))
      await expect.poll(() => stdout, { timeout: 15_000 }).toMatch(/listening on/)
      proc.kill('SIGTERM')
      await exited
      return { stdout }
    }
    const first = await start()
    expect(first.stdout).toMatch(/username: admin/)
    expect(first.stdout).toMatch(/password: [A-Za-z0-9]{16}\n/)
    const second = await start()
    expect(second.stdout).toMatch(/listening on/)
    expect(second.stdout).not.toMatch(/password/)
    rmSync(data, { recursive: true, force: true })
  }, 60_000)
})

describe('shutdown and durability', () => {
  it('stops cleanly on SIGTERM and keeps committed writes across kill -9', async () => {
    const data = mkdtempSync(join(tmpdir(), 'orv-dur-'))
    const first = await startService({ dataDir: data })
    const { client: operator, username, password } = await signInOperator(first)
    const t = await registerTenant(first, operator, 'dur')
    await t.client.post('/navigation/recent', { path: '/kept' })
    first.proc.kill('SIGKILL')
    await new Promise((r) => first.proc.once('exit', r))
    const second = await startService({ dataDir: data, database: first.database })
    const again = await signIn(second, username, password)
    expect((await again.get('/auth/me')).body.username).toBe(username)
    const boss = await signIn(second, t.username, t.password)
    expect((await boss.get('/navigation/recent')).body.paths).toEqual(['/kept'])
    expect(await second.stop('SIGTERM')).toBe(0)
    expect(second.output()).toContain('stopped')
    rmSync(data, { recursive: true, force: true })
  }, 60_000)

  it('finishes a running request before it stops', async () => {
    const one = await startService()
    const c = one.client()
    const token = await c.jwe({ username: one.adminUsername, password: one.adminPassword, rememberAccount: false, client: 'web' })
    // sign-in takes tens of milliseconds (argon2id): stop the service while it runs
    const pending = c.request('POST', '/auth/login', { body: token, headers: { 'Content-Type': 'application/jose' } })
    await new Promise((r) => setTimeout(r, 15))
    const exited = one.stop('SIGTERM')
    expect((await pending).status).toBe(204)
    expect(await exited).toBe(0)
    await one.cleanup()
  }, 30_000)
})
