// Stores: the store list under load and the propagation of a store's quote.
//   - a tenant with 200 stores; GET /channel-accounts?page=1&pageSize=100, and the same with a
//     keyword, 16 connections: throughput >= 15 % and p99 <= 6 × those of orv-bench-floor
//     answering a fixed body of the same size;
//   - PATCH of one store's distribution (10 price ranges) whose store holds 20,000 live
//     listings: wall time <= 3 × one UPDATE writing precomputed prices into the same rows.
// SQLite, or the PostgreSQL database in BENCH_DATABASE.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { CompactEncrypt, importJWK } from 'jose'

const root = resolve(import.meta.dirname, '..', '..')
const bin = join(root, 'build', 'bin')
const database = process.env.BENCH_DATABASE ?? ''
const STORES = Number(process.env.BENCH_STORES ?? 200)
const LISTINGS = Number(process.env.BENCH_LISTINGS ?? 20_000)
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 8)

const freePort = () =>
  new Promise((ok) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port
      s.close(() => ok(p))
    })
  })

const port = await freePort()
const data = mkdtempSync(join(tmpdir(), 'orv-bench-stores-'))
const admin = { username: 'operator', password: randomBytes(8).toString('hex') }
const child = spawn(
  join(bin, 'orv-service'),
  [
    '--listen',
    `127.0.0.1:${port}`,
    '--data',
    data,
    '--admin-username',
    admin.username,
    '--admin-password',
    admin.password,
    ...(database ? ['--database', database] : []),
  ],
  { stdio: ['ignore', 'pipe', 'pipe'] },
)
let log = ''
child.stdout.on('data', (d) => (log += d))
child.stderr.on('data', (d) => (log += d))
const origin = `http://127.0.0.1:${port}`
const base = `${origin}/api/v1`
let floor = null
let status = 0

class Session {
  cookie = ''
  async call(method, path, body, headers = {}) {
    const type = typeof body === 'string' ? 'application/jose' : 'application/json'
    const res = await fetch(base + path, {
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
      .setProtectedHeader({
        alg: 'RSA-OAEP-256',
        enc: 'A256GCM',
        kid: keys[0].kid,
        iat: Math.floor(Date.now() / 1000),
        jti: randomBytes(16).toString('hex'),
      })
      .encrypt(key)
  }
  async encrypted(method, path, body) {
    return this.call(method, path, await this.jwe(body))
  }
}

function sql(script, { timed = false } = {}) {
  if (database) {
    const out = execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-qAt'], {
      input: (timed ? '\\timing on\n' : '') + script,
      encoding: 'utf8',
    })
    return timed ? Number(/Time: ([\d.]+) ms/.exec(out)?.[1]) : out
  }
  const out = execFileSync('sqlite3', [join(data, 'orv.db')], { input: (timed ? '.timer on\n' : '') + script, encoding: 'utf8' })
  return timed ? Number(/Run Time: real ([\d.]+)/.exec(out)?.[1]) * 1000 : out
}

function wrk(url, cookie) {
  const out = execFileSync(
    'wrk',
    ['-t', '2', '-c', String(CONNECTIONS), '-d', `${SECONDS}s`, '--latency', ...(cookie ? ['-H', `Cookie: ${cookie}`] : []), url],
    {
      encoding: 'utf8',
    },
  )
  if (/Non-2xx/.test(out)) throw new Error(`error answers under load: ${url}\n${out}`)
  const ms = (t) => {
    const m = /^([\d.]+)(us|ms|s)$/.exec(t ?? '')
    return m ? Number(m[1]) * (m[2] === 'us' ? 0.001 : m[2] === 's' ? 1000 : 1) : NaN
  }
  return { rate: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1]), p99: ms(/\s99%\s+(\S+)/.exec(out)?.[1]) }
}

async function main() {
  for (let i = 0; i < 200 && !/listening/.test(log); i++) await new Promise((r) => setTimeout(r, 50))
  const operator = new Session()
  await operator.encrypted('POST', '/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  await operator.encrypted('POST', '/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  const dealer = new Session()
  const password = `Pw-${randomBytes(6).toString('hex')}`
  await dealer.encrypted('POST', '/public/register', {
    companyName: '基准公司',
    contactName: '张三',
    phone: '13800138000',
    username: 'benchdealer',
    password,
  })
  await dealer.encrypted('POST', '/auth/login', { username: 'benchdealer', password, rememberAccount: false, client: 'web' })
  const me = await dealer.call('GET', '/auth/me')
  const game = await operator.call('POST', '/games', {
    name: '基准游戏',
    code: 'JZ',
    enabled: true,
    vendor: '',
    iconUrl: '',
    coverUrl: '',
    fieldSettings: {},
  })

  // 200 stores through the API (their logins come with them).
  const stores = []
  for (let i = 0; i < STORES; i++)
    stores.push(
      await dealer.encrypted('POST', '/channel-accounts', {
        channelCode: i % 2 ? 'panzhi' : 'pangxie',
        storeName: `基准店${i}`,
        notes: `备注${i}`,
      }),
    )

  // The store list.
  const listPath = '/channel-accounts?page=1&pageSize=100'
  const keywordPath = `/channel-accounts?page=1&pageSize=100&keyword=${encodeURIComponent('基准店1')}`
  for (const [label, path] of [
    ['store list', listPath],
    ['store list with a keyword', keywordPath],
  ]) {
    const size = Buffer.byteLength(JSON.stringify(await dealer.call('GET', path)))
    const floorPort = await freePort()
    floor = spawn(join(bin, 'orv-bench-floor'), [String(floorPort), String(size)], { stdio: 'ignore' })
    await new Promise((r) => setTimeout(r, 300))
    const f = wrk(`http://127.0.0.1:${floorPort}/`)
    floor.kill()
    floor = null
    const m = wrk(base + path, dealer.cookie)
    const ok = m.rate >= 0.15 * f.rate && m.p99 <= 6 * f.p99
    if (!ok) status = 1
    console.log(
      `${label} (${size} bytes): ${m.rate.toFixed(0)}/s p99 ${m.p99.toFixed(2)} ms; floor ${f.rate.toFixed(0)}/s p99 ${f.p99.toFixed(2)} ms; ` +
        `${((100 * m.rate) / f.rate).toFixed(0)} % of the throughput, ${(m.p99 / f.p99).toFixed(1)} × the p99 ${ok ? '(ok)' : '(over target)'}`,
    )
  }

  // Quote propagation: 20,000 live listings on one store.
  const store = stores[0]
  const t = new Date().toISOString()
  const rows = (from, to, f) => Array.from({ length: to - from }, (_, k) => f(from + k)).join(',\n')
  for (let from = 0; from < LISTINGS; from += 2000) {
    const to = Math.min(LISTINGS, from + 2000)
    sql(`BEGIN;
INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, selling_cents) VALUES
${rows(from, to, (i) => `('BA${i}', '${me.tenantId}', 'BN${i}', ${i + 1}, '${t}', '${t}', '${game.id}', 'l${i}', 'l${i}', ${1000 + ((i * 7919) % 900000)})`)};
INSERT INTO account_listings (id, tenant_id, account_id, store_id, listing_price, created_at) VALUES
${rows(from, to, (i) => `('BL${i}', '${me.tenantId}', 'BA${i}', '${store.id}', '', '${t}')`)};
COMMIT;`)
  }
  const ranges = Array.from({ length: 10 }, (_, k) => ({
    min: String(k * 1000),
    max: k === 9 ? '' : String(k * 1000 + 999.99),
    ratio: 100 + k,
    markup: String(k),
  }))
  const t0 = performance.now()
  await dealer.encrypted('PATCH', `/channel-accounts/${store.id}`, { distribution: { ratio: 120, priceRanges: ranges } })
  const wall = performance.now() - t0
  const priced = Number(sql(`SELECT COUNT(*) FROM account_listings WHERE store_id = '${store.id}' AND listing_price <> '';`).trim())
  // The floor: one UPDATE writing precomputed prices into the same rows.
  sql(`CREATE TABLE bench_prices (id TEXT PRIMARY KEY, price TEXT NOT NULL);
INSERT INTO bench_prices SELECT id, listing_price || '' FROM account_listings WHERE store_id = '${store.id}';`)
  const floorMs = sql(
    `UPDATE account_listings SET listing_price = (SELECT price FROM bench_prices p WHERE p.id = account_listings.id) WHERE store_id = '${store.id}';`,
    { timed: true },
  )
  const ok = wall <= 3 * floorMs && priced === LISTINGS
  if (!ok) status = 1
  console.log(
    `quote propagation over ${LISTINGS} listings: ${wall.toFixed(0)} ms (${priced} priced); floor ${floorMs.toFixed(0)} ms; ${(wall / floorMs).toFixed(1)} × ${ok ? '(ok)' : '(over target)'}`,
  )
}

try {
  await main()
} catch (e) {
  console.error(e)
  console.error(log.slice(-2000))
  status = 1
} finally {
  if (process.env.BENCH_LOG)
    console.log(
      log
        .split('\n')
        .filter((l) => l.includes('DEBUG'))
        .join('\n'),
    )
  floor?.kill()
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  rmSync(data, { recursive: true, force: true })
}
process.exit(status)
