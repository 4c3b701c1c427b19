// What the inventory benchmarks share: the service started on its own data folder, the benchmark
// tenant, a signed-in HTTP session (cookies, JWE bodies), raw SQL on the benchmark's database
// (psql or sqlite3 on the data folder) and the SQL that generates rows on either back-end.
import { execFileSync, spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { CompactEncrypt, importJWK } from 'jose'

async function fetchRetry(url, init) {
  try {
    return await fetch(url, init)
  } catch {
    return fetch(url, init)
  }
}

export class Session {
  cookie = ''
  constructor(base) {
    this.base = base
  }
  async call(method, path, body, headers = {}) {
    const type = typeof body === 'string' ? 'application/jose' : 'application/json'
    const res = await fetchRetry(this.base + path, {
      method,
      headers: { 'Content-Type': type, ...headers, ...(this.cookie ? { Cookie: this.cookie } : {}) },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    })
    const set = res.headers.getSetCookie()
    if (set.length) this.cookie = set.map((c) => c.split(';')[0]).join('; ')
    const text = await res.text()
    if (res.status >= 400) throw new Error(`${method} ${path}: ${res.status} ${text}`)
    return text ? JSON.parse(text) : undefined
  }
  async jwe(body) {
    const { keys } = await this.call('GET', '/common/jwe/public_keys')
    const key = await importJWK(keys[0], 'RSA-OAEP-256')
    return new CompactEncrypt(new TextEncoder().encode(JSON.stringify(body)))
      .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A256GCM', kid: keys[0].kid, iat: Math.floor(Date.now() / 1000), jti: randomBytes(16).toString('hex') })
      .encrypt(key)
  }
  async encrypted(path, body, headers = {}) {
    return this.call('POST', path, await this.jwe(body), headers)
  }
}

/** Runs an SQL script on PostgreSQL (`database` given) or on the data folder's SQLite file. */
export function sqlRunner(database, data) {
  return (script) => {
    if (database) execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-q'], { input: script, stdio: ['pipe', 'pipe', 'inherit'] })
    else execFileSync('sqlite3', [join(data, 'orv.db')], { input: script, stdio: ['pipe', 'pipe', 'inherit'] })
  }
}

export const root = resolve(import.meta.dirname, '..', '..')
export const database = process.env.BENCH_DATABASE ?? ''

export const freePort = () =>
  new Promise((ok) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port
      s.close(() => ok(p))
    })
  })

/**
 * Starts orv-service for a benchmark on a data folder of its own (SQLite, or the PostgreSQL
 * database in BENCH_DATABASE). With BENCH_DATA=<folder> (plus `sub`, when the benchmark keeps its
 * own tenant beside another one) the generated data stay there, and `saved` answers what the run
 * that made them wrote with `save()` into `state`; `reusable` false always starts afresh.
 */
export async function startBenchService({ tmpPrefix, state, sub = '', args = [], reusable = true }) {
  const keep = reusable && process.env.BENCH_DATA ? join(process.env.BENCH_DATA, sub) : ''
  if (keep) mkdirSync(keep, { recursive: true })
  const data = keep || mkdtempSync(join(tmpdir(), tmpPrefix))
  const saved = keep && existsSync(join(keep, state)) ? JSON.parse(readFileSync(join(keep, state), 'utf8')) : null
  const admin = saved?.admin ?? { username: 'operator', password: randomBytes(8).toString('hex') }
  const port = await freePort()
  const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
  const child = spawn(
    bin,
    ['--listen', `127.0.0.1:${port}`, '--data', data, '--admin-username', admin.username, '--admin-password', admin.password,
      '--phone-listen', 'off', '--registration-limit', '1000', ...args, ...(database ? ['--database', database] : [])],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  )
  let log = ''
  child.stdout.on('data', (d) => (log += d))
  child.stderr.on('data', (d) => (log += d))
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  if (!log.includes('listening on')) {
    child.kill('SIGKILL')
    throw new Error(`orv-service did not start:\n${log}`)
  }
  const origin = `http://127.0.0.1:${port}`
  return {
    pid: child.pid,
    data,
    keep,
    saved,
    admin,
    origin,
    base: `${origin}/api/v1`,
    sql: sqlRunner(database, data),
    save: (extra) => keep && writeFileSync(join(keep, state), JSON.stringify({ admin, ...extra })),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM')
        await new Promise((r) => child.once('exit', r))
      }
      if (!keep) rmSync(data, { recursive: true, force: true })
    },
  }
}

const DEALER = 'benchdealer'

/** A plain benchmark game; answers its id. */
async function plainGame(operator, g) {
  const game = await operator.call('POST', '/games', {
    name: `基准游戏${g}`, code: '', enabled: true, vendor: '厂商', iconUrl: '', coverUrl: '',
    fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
  })
  return game.id
}

/**
 * The benchmark tenant: the operator's first sign-in, `games` games (each made by `makeGame`,
 * whose answers are the `games` returned; plain games by default, answering their ids), open
 * registration, the dealer company registered and signed in. Answers the signed-in dealer, its
 * password, the games and "/auth/me".
 */
export async function createBenchTenant(svc, games = 50, makeGame = plainGame) {
  const operator = new Session(svc.base)
  await operator.encrypted('/auth/login', { ...svc.admin, rememberAccount: false, client: 'web' })
  await operator.encrypted('/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })
  const ids = []
  for (let g = 0; g < games; g++) ids.push(await makeGame(operator, g))
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const dealer = new Session(svc.base)
  await dealer.encrypted('/public/register', { companyName: '基准公司', contactName: '张三', phone: '13800138000', username: DEALER, password })
  await dealer.encrypted('/auth/login', { username: DEALER, password, rememberAccount: false, client: 'web' })
  return { dealer, password, games: ids, me: await dealer.call('GET', '/auth/me') }
}

/** Signs the kept benchmark tenant's dealer in again. */
export async function signInDealer(svc, password) {
  const dealer = new Session(svc.base)
  await dealer.encrypted('/auth/login', { username: DEALER, password, rememberAccount: false, client: 'web' })
  return dealer
}

/**
 * SQL pieces for generating rows on either back-end: `rows(count, step, first)` is a FROM item `s`
 * with `i` (first, first + step, … up to count; first defaults to step) and `t` (an ISO instant one
 * second apart per `i`);
 * `pad(prefix, width)` the text prefix + `i` padded with zeros; `transaction(sql)` wraps the
 * inserts (SQLite needs one explicit transaction to be fast).
 */
export function generator() {
  const iso = database
    ? `to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"')`
    : `strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch')`
  return {
    rows: (count, step = 1, first = step) =>
      database
        ? `(SELECT i, ${iso} AS t FROM generate_series(${first}::bigint, ${count}, ${step}) AS i) s`
        : `(WITH RECURSIVE n(i) AS (SELECT ${first} UNION ALL SELECT i + ${step} FROM n WHERE i + ${step} <= ${count}) SELECT i, ${iso} AS t FROM n) s`,
    pad: (prefix, width) => (database ? `'${prefix}' || lpad(i::text, ${width}, '0')` : `printf('${prefix}%0${width}d', i)`),
    transaction: (sql) => (database ? `${sql}\nANALYZE;` : `BEGIN;\n${sql}\nCOMMIT;\nANALYZE;`),
    games: (ids) => `CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${ids.map((id, k) => `(${k}, '${id}')`).join(', ')};`,
  }
}
