// Starts orv-service on a fresh data folder (SQLite, or the PostgreSQL database
// in BENCH_DATABASE), registers a tenant, generates its accounts directly in the
// database, then measures:
//   - GET /api/v1/game-accounts with a game filter, a price range and a sort,
//     16 connections (wrk); target p99 under 50 ms;
//   - creation throughput of POST /game-accounts (JWE body + Idempotency-Key).
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes, randomUUID } from 'node:crypto'
import { measureGets } from '../support/wrk.mjs'
import { Session, sqlRunner } from './support.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const database = process.env.BENCH_DATABASE ?? ''
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const GAMES = 50
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)
const CREATES = Number(process.env.BENCH_CREATES ?? 500)

const port = await new Promise((ok) => {
  const s = createServer()
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port
    s.close(() => ok(p))
  })
})
// BENCH_DATA=<folder> keeps the generated data there and reuses it on the next run (SQLite only;
// with PostgreSQL the database is reused as it stands when the folder says so).
const keep = process.env.BENCH_DATA ?? ''
if (keep) mkdirSync(keep, { recursive: true })
const data = keep || mkdtempSync(join(tmpdir(), 'orv-bench-accounts-'))
const saved = keep && existsSync(join(keep, 'bench.json')) ? JSON.parse(readFileSync(join(keep, 'bench.json'), 'utf8')) : null
const admin = saved?.admin ?? { username: 'operator', password: randomBytes(8).toString('hex') }
const child = spawn(
  bin,
  ['--listen', `127.0.0.1:${port}`, '--data', data, '--admin-username', admin.username, '--admin-password', admin.password, '--phone-listen', 'off',
    '--registration-limit', '1000', ...(process.env.BENCH_ARGS ? process.env.BENCH_ARGS.split(' ') : []), ...(database ? ['--database', database] : [])],
  { stdio: ['ignore', 'pipe', 'pipe'] },
)
let log = ''
child.stdout.on('data', (d) => (log += d))
child.stderr.on('data', (d) => (log += d))
const base = `http://127.0.0.1:${port}/api/v1`

// A keep-alive socket left idle during the generation may have been closed by the
// service: retry once on a fresh one.
const sql = sqlRunner(database, data)

// Each filter's totals are computed once and kept until the tenant's data changes. The
// first request of every path is timed alone (the cost of a filter seen for the first
// time, or right after a change), then the load runs.
async function measure(label, session, paths) {
  const cold = []
  for (const path of paths) {
    const t0 = performance.now()
    await session.call('GET', path)
    cold.push(performance.now() - t0)
  }
  cold.sort((a, b) => a - b)
  console.log(`${label}, first request per filter, one at a time: median ${cold[Math.floor(cold.length / 2)].toFixed(1)} ms, max ${cold.at(-1).toFixed(1)} ms`)
  return measureGets({ label, origin: base.replace(/\/api\/v1$/, ''), cookie: session.cookie, paths, connections: CONNECTIONS, seconds: SECONDS, targetMs: 50, folder: data })
}

async function generate(dealer, password) {
  const operator = new Session(base)
  await operator.encrypted('/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  await operator.encrypted('/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })
  const games = []
  for (let g = 0; g < GAMES; g++) {
    const game = await operator.call('POST', '/games', {
      name: `基准游戏${g}`, code: '', enabled: true, vendor: '厂商', iconUrl: '', coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    })
    games.push(game.id)
  }
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  await dealer.encrypted('/public/register', { companyName: '基准公司', contactName: '张三', phone: '13800138000', username: 'benchdealer', password })
  await dealer.encrypted('/auth/login', { username: 'benchdealer', password, rememberAccount: false, client: 'web' })
  const me = await dealer.call('GET', '/auth/me')

  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const gameRows = games.map((id, k) => `(${k}, '${id}')`).join(', ')
  const columns = 'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, account_status, selling_cents, cost_cents, stock_since, acquired_at, stocked_at'
  if (database) {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
INSERT INTO game_accounts (${columns})
SELECT 'bench' || lpad(i::text, 8, '0'), '${me.tenantId}', 'B' || lpad(i::text, 7, '0'), i, '${me.actorId}', t, t, g.id, 'login' || i, 'login' || i,
  CASE WHEN i % 10 = 0 THEN '已售出' ELSE '待上架' END, '正常', (i * 7919) % 100000, (i * 104729) % 80000, 1767225600 + i, t, t
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(1::bigint, ${ACCOUNTS}) AS i) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
ANALYZE;`)
  } else {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO game_accounts (${columns})
SELECT printf('bench%08d', i), '${me.tenantId}', printf('B%07d', i), i, '${me.actorId}', t, t, g.id, 'login' || i, 'login' || i,
  CASE WHEN i % 10 = 0 THEN '已售出' ELSE '待上架' END, '正常', (i * 7919) % 100000, (i * 104729) % 80000, 1767225600 + i, t, t
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
COMMIT;
ANALYZE;`)
  }
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return games
}

try {
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  let games
  const dealer = new Session(base)
  if (saved) {
    games = saved.games
    await dealer.encrypted('/auth/login', { username: 'benchdealer', password: saved.password, rememberAccount: false, client: 'web' })
    console.log(`reusing ${saved.accounts} accounts in ${data}`)
  } else {
    const password = `Pw-${randomBytes(8).toString('hex')}`
    games = await generate(dealer, password)
    if (keep) writeFileSync(join(keep, 'bench.json'), JSON.stringify({ admin, password, games, accounts: ACCOUNTS }))
  }

  const paths = games.map((id, k) => `/game-accounts?gameId=${id}&minPrice=${100 + k}&maxPrice=${500 + k}&sortBy=sellingPrice&sortOrder=desc&page=1&pageSize=20`)
  const check = await dealer.call('GET', paths[0])
  console.log(`one answer: total ${check.total}, ${check.items.length} items`)
  const p99 = await measure('GET /game-accounts (game, price range, sort)', dealer, paths)
  const p99Created = await measure('GET /game-accounts (game, sorted by createdAt asc, page 50)', dealer,
    games.map((id) => `/game-accounts?gameId=${id}&sortBy=createdAt&sortOrder=asc&page=50&pageSize=20`))

  // Creation throughput: JWE + Idempotency-Key, 16 at a time.
  let next = 0
  const run = randomBytes(4).toString("hex")
  const t1 = performance.now()
  await Promise.all(Array.from({ length: CONNECTIONS }, async () => {
    while (next < CREATES) {
      const n = next++
      await dealer.encrypted('/game-accounts', { gameId: games[n % GAMES], loginAccount: `new-${run}-${n}`, sellingPrice: '88.00' }, { 'Idempotency-Key': randomUUID() })
    }
  }))
  const seconds = (performance.now() - t1) / 1000
  console.log(`POST /game-accounts (JWE + Idempotency-Key): ${CREATES} accounts in ${seconds.toFixed(2)} s, ${(CREATES / seconds).toFixed(0)}/s`)
  process.exitCode = p99 < 50 && p99Created < 50 ? 0 : 1
} finally {
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  if (!keep) rmSync(data, { recursive: true, force: true })
}
