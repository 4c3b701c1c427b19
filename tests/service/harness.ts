// Test harness: starts the real orv-service on a free loopback port with a
// fresh data folder, and talks to it like the interface does (session
// cookie, JSON, JWE bodies encrypted with jose).
import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { CompactEncrypt, importJWK, type JWK } from 'jose'

const repoRoot = resolve(__dirname, '..', '..')
export const serviceBin = process.env.ORV_SERVICE_BIN ?? join(repoRoot, 'build', 'bin', 'orv-service')
export const testDatabase = process.env.ORV_TEST_DATABASE ?? ''
export const backendName = testDatabase ? 'postgresql' : 'sqlite'

export async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer()
    srv.once('error', rej)
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address()
      const port = typeof addr === 'object' && addr ? addr.port : 0
      srv.close(() => res(port))
    })
  })
}

// A fresh PostgreSQL database in the test cluster, or '' for SQLite.
export function freshDatabase(): string {
  if (!testDatabase) return ''
  const name = `orv_t_${randomBytes(6).toString('hex')}`
  execFileSync('psql', [testDatabase, '-v', 'ON_ERROR_STOP=1', '-qc', `CREATE DATABASE ${name}`], { stdio: 'pipe' })
  const u = new URL(testDatabase)
  u.pathname = `/${name}`
  return u.toString()
}

export interface StartOptions {
  adminUsername?: string
  adminPassword?: string
  args?: string[]
  env?: Record<string, string>
  dataDir?: string // reuse a data folder (restart tests)
  database?: string // reuse a database URL (restart tests)
}

export interface Service {
  port: number
  origin: string
  dataDir: string
  database: string
  adminUsername: string
  adminPassword: string
  output: () => string
  proc: ChildProcess
  stop: (signal?: NodeJS.Signals) => Promise<number | null>
  cleanup: () => Promise<void>
  client: () => Client
}

export async function startService(opts: StartOptions = {}): Promise<Service> {
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), 'orv-svc-'))
  const database = opts.database ?? freshDatabase()
  const adminUsername = opts.adminUsername ?? 'operator'
  const adminPassword = opts.adminPassword ?? `Init-${randomBytes(6).toString('hex')}`
  let lastError: unknown
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort()
    const args = ['--listen', `127.0.0.1:${port}`, '--data', dataDir, '--admin-username', adminUsername,
      '--admin-password', adminPassword, '--registration-limit', '1000', ...(database ? ['--database', database] : []), ...(opts.args ?? [])]
    const proc = spawn(serviceBin, args, { env: { ...process.env, ...opts.env }, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    proc.stdout!.on('data', (d) => { out += d.toString() })
    proc.stderr!.on('data', (d) => { out += d.toString() })
    const exited = new Promise<number | null>((res) => {
      proc.once('exit', (code) => res(code))
      proc.once('error', (e) => { out += String(e); res(null) })
    })
    const ready = await Promise.race([
      (async () => {
        for (let i = 0; i < 300; i++) {
          if (out.includes('listening on')) return true
          await new Promise((r) => setTimeout(r, 50))
        }
        return false
      })(),
      exited.then(() => false),
    ])
    if (!ready) {
      proc.kill('SIGKILL')
      lastError = new Error(`orv-service did not start: ${out}`)
      if (out.includes('--listen')) continue // port taken in between: try another
      throw lastError
    }
    const origin = `http://127.0.0.1:${port}`
    const svc: Service = {
      port, origin, dataDir, database, adminUsername, adminPassword, proc,
      output: () => out,
      stop: async (signal: NodeJS.Signals = 'SIGTERM') => {
        if (proc.exitCode !== null) return proc.exitCode
        proc.kill(signal)
        return exited
      },
      cleanup: async () => {
        await svc.stop()
        if (!opts.dataDir) rmSync(dataDir, { recursive: true, force: true })
      },
      client: () => new Client(origin),
    }
    return svc
  }
  throw lastError
}

export interface Answer {
  status: number
  headers: Headers
  text: string
  body: any
}

// A cookie-keeping HTTP client for /api/v1.
export class Client {
  cookies = new Map<string, string>()
  constructor(public origin: string) {}

  cookieHeader(): string {
    return [...this.cookies].map(([k, v]) => `${k}=${v}`).join('; ')
  }

  async request(method: string, path: string, init: { json?: unknown; body?: string; headers?: Record<string, string> } = {}): Promise<Answer> {
    const headers: Record<string, string> = { Accept: 'application/json', ...init.headers }
    let body: string | undefined = init.body
    if (init.json !== undefined) {
      body = JSON.stringify(init.json)
      headers['Content-Type'] ??= 'application/json'
    }
    const cookie = this.cookieHeader()
    if (cookie) headers.Cookie = cookie
    const res = await fetch(`${this.origin}/api/v1${path}`, { method, headers, body, redirect: 'manual' })
    for (const c of res.headers.getSetCookie()) {
      const [pair] = c.split(';')
      const eq = pair.indexOf('=')
      const name = pair.slice(0, eq).trim()
      const value = pair.slice(eq + 1).trim()
      if (/Max-Age=0/i.test(c) || value === '') this.cookies.delete(name)
      else this.cookies.set(name, value)
    }
    const text = await res.text()
    let parsed: any = undefined
    try { parsed = text ? JSON.parse(text) : undefined } catch { parsed = undefined }
    return { status: res.status, headers: res.headers, text, body: parsed }
  }

  get(path: string, headers?: Record<string, string>) { return this.request('GET', path, { headers }) }
  post(path: string, json?: unknown, headers?: Record<string, string>) { return this.request('POST', path, { json, headers }) }
  put(path: string, json?: unknown, headers?: Record<string, string>) { return this.request('PUT', path, { json, headers }) }
  patch(path: string, json?: unknown, headers?: Record<string, string>) { return this.request('PATCH', path, { json, headers }) }
  delete(path: string, headers?: Record<string, string>) { return this.request('DELETE', path, { headers }) }

  // The JWE of a JSON body under the service's current key, as the interface builds it.
  async jwe(body: unknown, header: Record<string, unknown> = {}): Promise<string> {
    const keys = await this.get('/common/jwe/public_keys')
    const jwk = keys.body.keys[0] as JWK
    const key = await importJWK(jwk, 'RSA-OAEP-256')
    return new CompactEncrypt(new TextEncoder().encode(JSON.stringify(body)))
      .setProtectedHeader({
        alg: 'RSA-OAEP-256', enc: 'A256GCM', kid: jwk.kid,
        iat: Math.floor(Date.now() / 1000), jti: randomBytes(16).toString('hex'), ...header,
      })
      .encrypt(key)
  }

  async encrypted(method: string, path: string, body: unknown, headers: Record<string, string> = {}): Promise<Answer> {
    const token = await this.jwe(body)
    return this.request(method, path, { body: token, headers: { 'Content-Type': 'application/jose', ...headers } })
  }

  postEncrypted(path: string, body: unknown, headers?: Record<string, string>) { return this.encrypted('POST', path, body, headers) }
  patchEncrypted(path: string, body: unknown, headers?: Record<string, string>) { return this.encrypted('PATCH', path, body, headers) }

  async login(username: string, password: string, client: 'web' | 'desktop' = 'web'): Promise<Answer> {
    return this.postEncrypted('/auth/login', { username, password, rememberAccount: false, client })
  }
}

// Signs in with the given credentials; throws unless 204.
export async function signIn(svc: Service, username = svc.adminUsername, password = svc.adminPassword): Promise<Client> {
  const c = svc.client()
  const res = await c.login(username, password)
  if (res.status !== 204) throw new Error(`sign-in failed: ${res.status} ${res.text}`)
  return c
}

// Signs in as the operator and replaces the initial credentials, so the
// client is a fully usable super administrator.
export async function signInOperator(svc: Service): Promise<{ client: Client; username: string; password: string }> {
  const c = await signIn(svc)
  const me = await c.get('/auth/me')
  if (!me.body?.mustChangeCredentials) return { client: c, username: svc.adminUsername, password: svc.adminPassword }
  const username = `root${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const res = await c.postEncrypted('/auth/change-initial-credentials', { username, password })
  if (res.status !== 204) throw new Error(`change-initial-credentials failed: ${res.status} ${res.text}`)
  svc.adminUsername = username
  svc.adminPassword = password
  return { client: c, username, password }
}

// Registers a tenant through the public registration (opens it first).
export async function registerTenant(svc: Service, operator: Client, suffix = randomBytes(3).toString('hex')) {
  const profile = await operator.get('/saas/platform-profile')
  if (!profile.body?.registrationOpen) {
    const res = await operator.put('/saas/platform-profile', { ...profile.body, registrationOpen: true })
    if (res.status !== 200) throw new Error(`opening registration failed: ${res.status} ${res.text}`)
  }
  const username = `boss${suffix}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const anon = svc.client()
  const res = await anon.postEncrypted('/public/register', {
    companyName: `公司${suffix}`, contactName: '张三', phone: '13800138000', username, password,
  })
  if (res.status !== 204 && res.status !== 200) throw new Error(`registration failed: ${res.status} ${res.text}`)
  const client = await signIn(svc, username, password)
  const me = await client.get('/auth/me')
  return { client, username, password, tenantId: me.body.tenantId as string }
}

// Runs SQL directly on the service's database (test fixtures only: states
// that no endpoint of the service under test can produce yet). Bumps the
// identity epoch and waits the second after which the service re-reads
// identities changed outside it.
export function dbExec(svc: Service, sql: string, { settle = true } = {}): string {
  const full = `${sql}; UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch';`
  const out = svc.database
    ? execFileSync('psql', [svc.database, '-v', 'ON_ERROR_STOP=1', '-qAtc', full], { encoding: 'utf8' })
    : execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(svc.dataDir, 'orv.db'), full], { encoding: 'utf8' })
  if (settle) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1100)
  return out
}

// Fails when any value in the tree is null.
export function findNull(value: unknown, path = '$'): string | null {
  if (value === null) return path
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) { const p = findNull(value[i], `${path}[${i}]`); if (p) return p }
  } else if (typeof value === 'object' && value) {
    for (const [k, v] of Object.entries(value)) { const p = findNull(v, `${path}.${k}`); if (p) return p }
  }
  return null
}

export { randomUUID }
