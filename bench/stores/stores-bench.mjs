// Stores: the store list under load and the propagation of a store's quote.
//   - a tenant with 200 stores; GET /channel-accounts?page=1&pageSize=100, and the same with a
//     keyword, 16 connections: throughput >= 15 % and p99 <= 6 × those of orv-bench-floor
//     answering a fixed body of the same size;
//   - PATCH of one store's distribution (10 price ranges) whose store holds 20,000 live
//     listings: wall time <= 3 × one UPDATE writing precomputed prices into the same rows;
//   - the inventory synchronisation of a store with 20,000 products through the service's own
//     runner: <= 3 × reading the same products page by page through the platform layer straight
//     from the stand-in (orv-bench-market-floor), an unchanged second run <= 2 ×.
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

const PRODUCTS = Number(process.env.BENCH_PRODUCTS ?? 20_000)
const marketToken = randomBytes(8).toString('hex')
const market = spawn(
  join(bin, 'orv-market'),
  ['--listen', 'pangxie=127.0.0.1:0', '--listen', 'panzhi=127.0.0.1:0', '--control', '127.0.0.1:0', '--control-token', marketToken],
  { stdio: ['ignore', 'pipe', 'pipe'] },
)
let marketOut = ''
market.stdout.on('data', (d) => (marketOut += d))
for (let i = 0; i < 200 && !/^ready$/m.test(marketOut); i++) await new Promise((r) => setTimeout(r, 50))
const marketLine = (name) => new RegExp(`^${name} (http://\\S+)$`, 'm').exec(marketOut)[1]
const pangxieUrl = marketLine('pangxie')
const control = marketLine('control')
async function marketCall(method, path, body) {
  const res = await fetch(control + path, {
    method,
    headers: { Authorization: `Bearer ${marketToken}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  return res.json()
}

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
    '--platform-requests',
    'direct',
    '--platform-url',
    `pangxie=${pangxieUrl}`,
    '--platform-url',
    `panzhi=${marketLine('panzhi')}`,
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

  // Inventory synchronisation through the service's own runner: PRODUCTS products against as
  // many accounts (half linked by product id, a quarter by merchant code, the rest unmatched).
  await marketCall('POST', '/sellers', {
    sellers: [
      { platform: 'pangxie', account: 'bench-sync', password: 'pw' },
      { platform: 'pangxie', account: 'floor-0', password: 'pw' },
    ],
  })
  await marketCall('PUT', '/games', { platform: 'pangxie', games: [{ id: '101', name: '基准游戏' }] })
  const product = (i) => ({ gameId: '101', title: `商品${i}`, price: '100.00', merchantCode: `SN${i}`, gameAccount: `g${i}` })
  const seeded = await marketCall('POST', '/products', {
    platform: 'pangxie',
    account: 'bench-sync',
    products: Array.from({ length: PRODUCTS }, (_, i) => product(i)),
  })
  await marketCall('POST', '/products', {
    platform: 'pangxie',
    account: 'floor-0',
    products: Array.from({ length: PRODUCTS }, (_, i) => product(i)),
  })
  const { cookieHeader } = await marketCall('POST', '/sessions', { platform: 'pangxie', account: 'bench-sync' })
  const syncStore = await dealer.encrypted('POST', '/channel-accounts/session-import', {
    accountType: 'merchant',
    channelCode: 'pangxie',
    curl: `curl '${pangxieUrl}/seller' -H 'cookie: ${cookieHeader}'`,
    dryRun: false,
    loginAccount: '',
    storeName: '同步基准店',
  })
  sql(`UPDATE channel_accounts SET distribution = '{"intervalSeconds":0}' WHERE id = '${syncStore.id}';`)
  const ids = seeded.products.map((p) => p.id)
  for (let from = 0; from < PRODUCTS; from += 2000) {
    const to = Math.min(PRODUCTS, from + 2000)
    sql(`BEGIN;
INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, selling_cents) VALUES
${rows(from, to, (i) => `('SA${i}', '${me.tenantId}', '${i % 4 === 2 ? `SN${i}` : `SX${i}`}', ${LISTINGS + i + 1}, '${t}', '${t}', '${game.id}', 's${i}', 's${i}', 10000)`)};
${
  from < PRODUCTS / 2
    ? `INSERT INTO account_listings (id, tenant_id, account_id, store_id, external_id, state, created_at) VALUES
${rows(from, Math.min(to, PRODUCTS / 2), (i) => `('SL${i}', '${me.tenantId}', 'SA${i}', '${syncStore.id}', '${ids[i]}', '待审核', '${t}')`)};`
    : ''
}
COMMIT;`)
  }
  const runSync = async () => {
    sql(`UPDATE channel_accounts SET last_synced_at = NULL WHERE id = '${syncStore.id}';`)
    const t1 = performance.now()
    const task = await dealer.call('POST', `/account-sync/stores/${syncStore.id}/sync`)
    for (;;) {
      const st = sql(`SELECT status FROM platform_tasks WHERE id = '${task.id}';`).trim()
      if (!['排队', '执行中'].includes(st)) return { ms: performance.now() - t1, status: st }
      await new Promise((r) => setTimeout(r, 100))
    }
  }
  const first = await runSync()
  const second = await runSync()
  const floorOut = execFileSync(
    join(bin, 'orv-bench-market-floor'),
    [
      '--control',
      control,
      '--token',
      marketToken,
      '--platform',
      'pangxie',
      '--url',
      pangxieUrl,
      '--sessions',
      '1',
      '--ops',
      '1',
      '--concurrency',
      '1',
      '--op',
      'products.list',
      '--params',
      JSON.stringify({ tab: 'onSale', page: 1, pageSize: 100, allPages: true }),
      '--prefix',
      'floor',
    ],
    { encoding: 'utf8' },
  )
  const syncFloor = JSON.parse(floorOut.trim().split('\n').at(-1)).seconds * 1000
  const okFirst = first.status === '成功' && first.ms <= 3 * syncFloor
  const okSecond = second.status === '成功' && second.ms <= 2 * syncFloor
  if (!okFirst || !okSecond) status = 1
  console.log(
    `inventory synchronisation of ${PRODUCTS} products (service's runner): ${first.ms.toFixed(0)} ms ${first.status}, unchanged run ${second.ms.toFixed(0)} ms ${second.status}; ` +
      `floor ${syncFloor.toFixed(0)} ms; ${(first.ms / syncFloor).toFixed(1)} × / ${(second.ms / syncFloor).toFixed(1)} × ${okFirst && okSecond ? '(ok)' : '(over target)'}`,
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
  market.kill('SIGTERM')
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  if (!process.env.BENCH_KEEP_DATA) rmSync(data, { recursive: true, force: true })
  else console.log(`data kept in ${data}`)
}
process.exit(status)
