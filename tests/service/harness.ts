// Test harness, shared by the black-box suite (tests/service) and the end-to-end suite (e2e/):
// starts the real orv-service on a free loopback port with a fresh data folder, and talks to it
// like the interface does (session cookie, JSON, JWE bodies encrypted with jose).
//
// Every service starts from a migrated template made once per run (see global-setup.ts): its data
// folder is a copy of the template's (the database file on SQLite and data.key, which seals the
// values in it), and on PostgreSQL its database is CREATE DATABASE … TEMPLATE the migrated one.
import { spawn, execFileSync, type ChildProcess } from 'node:child_process'
import { cpSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { createCipheriv, randomBytes, randomUUID } from 'node:crypto'
import { CompactEncrypt, importJWK, type JWK } from 'jose'
import { inject } from 'vitest'

export const repoRoot = resolve(__dirname, '..', '..')
export const distDir = join(repoRoot, 'dist')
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

function quoteIdent(name: string): string {
  if (!/^[a-z0-9_]+$/.test(name)) throw new Error(`unexpected database name ${name}`)
  return name
}

function databaseUrl(name: string): string {
  const u = new URL(testDatabase)
  u.pathname = `/${name}`
  return u.toString()
}

// A fresh PostgreSQL database in the test cluster (empty, or a copy of the named template), or ''
// for SQLite.
export function freshDatabase(template?: string): string {
  if (!testDatabase) return ''
  const name = `orv_t_${randomBytes(6).toString('hex')}`
  const sql = `CREATE DATABASE ${quoteIdent(name)}${template ? ` TEMPLATE ${quoteIdent(template)}` : ''}`
  execFileSync('psql', [testDatabase, '-v', 'ON_ERROR_STOP=1', '-qc', sql], { stdio: 'pipe' })
  return databaseUrl(name)
}

// The migrated template of this run: a stopped service's data folder (and its PostgreSQL
// database), with the operator's initial credentials.
export interface Template {
  dataDir: string
  database: string // database name on PostgreSQL, '' on SQLite
  adminUsername: string
  adminPassword: string
}

declare module 'vitest' {
  export interface ProvidedContext {
    orvTemplate: Template | null
  }
}

function currentTemplate(): Template | null {
  try {
    return inject('orvTemplate') ?? null
  } catch {
    return null // outside a run with the global setup
  }
}

// Makes the template: one start on a fresh data folder and database (which migrates and creates
// the operator), a clean stop, and the job leases of that start freed so that each copy schedules
// its jobs like a first start does.
export async function createTemplate(): Promise<Template> {
  const database = freshDatabase()
  const svc = await startService({ database, template: false })
  const code = await svc.stop()
  if (code !== 0) throw new Error(`template service stopped with ${code}: ${svc.output()}`)
  const tpl: Template = {
    dataDir: svc.dataDir,
    database: database ? new URL(database).pathname.slice(1) : '',
    adminUsername: svc.adminUsername,
    adminPassword: svc.adminPassword,
  }
  runSql(svc, 'DELETE FROM job_leases')
  return tpl
}

export function dropTemplate(tpl: Template): void {
  rmSync(tpl.dataDir, { recursive: true, force: true })
  if (tpl.database) {
    execFileSync('psql', [testDatabase, '-v', 'ON_ERROR_STOP=1', '-qc', `DROP DATABASE IF EXISTS ${quoteIdent(tpl.database)}`], {
      stdio: 'pipe',
    })
  }
}

export interface StartOptions {
  adminUsername?: string
  adminPassword?: string
  args?: string[]
  env?: Record<string, string>
  dataDir?: string // reuse a data folder (restart tests)
  database?: string // reuse a database URL (restart tests)
  ui?: boolean // serve the built interface from dist/ (end-to-end tests)
  template?: boolean // start from the run's migrated template when there is one (default true)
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
  // Runs every scheduled job once now (SIGUSR1) and resolves when the round has finished.
  runJobs: () => Promise<void>
  // Resolves once the service's output matches (polls the output; no fixed wait).
  waitForOutput: (pattern: RegExp | string, timeoutMs?: number) => Promise<void>
}

const jobsDone = 'orv-service ran every job on request'

function countOf(text: string, needle: string): number {
  let n = 0
  for (let i = text.indexOf(needle); i >= 0; i = text.indexOf(needle, i + needle.length)) n++
  return n
}

async function until(done: () => boolean, timeoutMs: number, what: () => string): Promise<void> {
  const end = Date.now() + timeoutMs
  while (!done()) {
    if (Date.now() > end) throw new Error(what())
    await new Promise((r) => setTimeout(r, 20))
  }
}

export async function startService(opts: StartOptions = {}): Promise<Service> {
  const tpl =
    opts.template === false || opts.dataDir || opts.database || opts.adminUsername || opts.adminPassword ? null : currentTemplate()
  const dataDir = opts.dataDir ?? mkdtempSync(join(tmpdir(), 'orv-svc-'))
  if (tpl) cpSync(tpl.dataDir, dataDir, { recursive: true })
  const database = opts.database ?? freshDatabase(tpl?.database || undefined)
  const adminUsername = opts.adminUsername ?? tpl?.adminUsername ?? 'operator'
  const adminPassword = opts.adminPassword ?? tpl?.adminPassword ?? `Init-${randomBytes(6).toString('hex')}`
  const env = { ...process.env, ORV_STRICT_OPLOG: '1', ...opts.env }
  let lastError: unknown
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort()
    const args = [
      '--listen',
      `127.0.0.1:${port}`,
      '--data',
      dataDir,
      '--admin-username',
      adminUsername,
      '--admin-password',
      adminPassword,
      '--registration-limit',
      '1000',
      ...(database ? ['--database', database] : []),
      ...(opts.ui ? ['--ui', distDir] : []),
      // Nothing opens on the LAN during tests: a test that needs the phone side passes its own
      // --phone-listen (127.0.0.1:<free port>) and --lan-host.
      ...(opts.args?.includes('--phone-listen') ? [] : ['--phone-listen', 'off']),
      ...(opts.args ?? []),
    ]
    const proc = spawn(serviceBin, args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    proc.stdout!.on('data', (d) => {
      out += d.toString()
    })
    proc.stderr!.on('data', (d) => {
      out += d.toString()
    })
    const exited = new Promise<number | null>((res) => {
      proc.once('exit', (code) => res(code))
      proc.once('error', (e) => {
        out += String(e)
        res(null)
      })
    })
    // a first start migrates an empty database: allow for a machine busy with the other suites
    const ready = await Promise.race([
      until(
        () => out.includes('listening on'),
        30_000,
        () => 'timeout',
      ).then(
        () => true,
        () => false,
      ),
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
      port,
      origin,
      dataDir,
      database,
      adminUsername,
      adminPassword,
      proc,
      output: () => out,
      stop: async (signal: NodeJS.Signals = 'SIGTERM') => {
        if (proc.exitCode !== null || proc.signalCode !== null) return proc.exitCode
        proc.kill(signal)
        return exited
      },
      cleanup: async () => {
        const stopped = svc.stop()
        const late = setTimeout(() => proc.kill('SIGKILL'), 10_000)
        await stopped
        clearTimeout(late)
        if (!opts.dataDir) rmSync(dataDir, { recursive: true, force: true })
      },
      client: () => new Client(origin),
      runJobs: async () => {
        const before = countOf(out, jobsDone)
        proc.kill('SIGUSR1')
        await until(
          () => countOf(out, jobsDone) > before,
          20_000,
          () => `jobs did not run: ${out}`,
        )
      },
      waitForOutput: (pattern, timeoutMs = 10_000) =>
        until(
          () => (typeof pattern === 'string' ? out.includes(pattern) : pattern.test(out)),
          timeoutMs,
          () => `service output never matched ${pattern}: ${out}`,
        ),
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

  async request(
    method: string,
    path: string,
    init: { json?: unknown; body?: string; headers?: Record<string, string> } = {},
  ): Promise<Answer> {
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
    try {
      parsed = text ? JSON.parse(text) : undefined
    } catch {
      parsed = undefined
    }
    return { status: res.status, headers: res.headers, text, body: parsed }
  }

  get(path: string, headers?: Record<string, string>) {
    return this.request('GET', path, { headers })
  }
  post(path: string, json?: unknown, headers?: Record<string, string>) {
    return this.request('POST', path, { json, headers })
  }
  put(path: string, json?: unknown, headers?: Record<string, string>) {
    return this.request('PUT', path, { json, headers })
  }
  patch(path: string, json?: unknown, headers?: Record<string, string>) {
    return this.request('PATCH', path, { json, headers })
  }
  delete(path: string, headers?: Record<string, string>) {
    return this.request('DELETE', path, { headers })
  }

  // The JWE of a JSON body under the service's current key, as the interface builds it.
  async jwe(body: unknown, header: Record<string, unknown> = {}): Promise<string> {
    const keys = await this.get('/common/jwe/public_keys')
    const jwk = keys.body.keys[0] as JWK
    const key = await importJWK(jwk, 'RSA-OAEP-256')
    return new CompactEncrypt(new TextEncoder().encode(JSON.stringify(body)))
      .setProtectedHeader({
        alg: 'RSA-OAEP-256',
        enc: 'A256GCM',
        kid: jwk.kid,
        iat: Math.floor(Date.now() / 1000),
        jti: randomBytes(16).toString('hex'),
        ...header,
      })
      .encrypt(key)
  }

  async encrypted(method: string, path: string, body: unknown, headers: Record<string, string> = {}): Promise<Answer> {
    const token = await this.jwe(body)
    return this.request(method, path, { body: token, headers: { 'Content-Type': 'application/jose', ...headers } })
  }

  postEncrypted(path: string, body: unknown, headers?: Record<string, string>) {
    return this.encrypted('POST', path, body, headers)
  }
  patchEncrypted(path: string, body: unknown, headers?: Record<string, string>) {
    return this.encrypted('PATCH', path, body, headers)
  }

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
    companyName: `公司${suffix}`,
    contactName: '张三',
    phone: '13800138000',
    username,
    password,
  })
  if (res.status !== 204 && res.status !== 200) throw new Error(`registration failed: ${res.status} ${res.text}`)
  const client = await signIn(svc, username, password)
  const me = await client.get('/auth/me')
  return { client, username, password, tenantId: me.body.tenantId as string }
}

function runSql(target: { database: string; dataDir: string }, sql: string): string {
  return target.database
    ? execFileSync('psql', [target.database, '-v', 'ON_ERROR_STOP=1', '-qAtc', sql], { encoding: 'utf8' })
    : execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(target.dataDir, 'orv.db'), sql], { encoding: 'utf8' })
}

/** A text as an SQL literal, for the rows tests seed with `dbExec`. */
export const sqlText = (s: string) => `'${s.replace(/'/g, "''")}'`

/** Seals text with the service's data key, as the service keeps credentials and store sessions. */
export function sealWithDataKey(svc: Service, text: string): string {
  const key = Buffer.from(readFileSync(join(svc.dataDir, 'data.key'), 'utf8').trim(), 'hex')
  const iv = randomBytes(12)
  const cipher = createCipheriv('aes-256-gcm', key, iv)
  cipher.setAAD(Buffer.from('orv-data-v1'))
  const ct = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()])
  return 'v1:' + Buffer.concat([iv, ct, cipher.getAuthTag()]).toString('base64')
}

// Runs SQL directly on the service's database (test fixtures only: states
// that no endpoint of the service under test can produce yet). Bumps the
// identity epoch and waits the second after which the service re-reads
// identities changed outside it.
export function dbExec(svc: Service, sql: string, { settle = true } = {}): string {
  const out = runSql(svc, `${sql}; UPDATE counters SET value = value + 1 WHERE name = 'identity_epoch';`)
  if (settle) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 1100)
  return out
}

// Fails when any value in the tree is null.
export function findNull(value: unknown, path = '$'): string | null {
  if (value === null) return path
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const p = findNull(value[i], `${path}[${i}]`)
      if (p) return p
    }
  } else if (typeof value === 'object' && value) {
    for (const [k, v] of Object.entries(value)) {
      const p = findNull(v, `${path}.${k}`)
      if (p) return p
    }
  }
  return null
}

export { randomUUID }
