// The global search under load: a tenant of BENCH_ACCOUNTS accounts (1,000,000 by default) over
// 50 games with bound phones, and listings with external codes for a fifth of them, generated in
// the database; then GET /api/v1/search at 16 connections (wrk) over a mix of queries: 40 % whole
// account numbers, 30 % login prefixes of 4+ characters, 20 % bound phones, 10 % external codes.
// Floor: orv-bench-floor measured right before. Target: p99 at most 30 × the floor's p99 (counted
// as at least 0.5 ms) and under 50 ms. A two-character query's latency is printed as information.
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { measureGets } from '../support/wrk.mjs'
import { Session, sqlRunner } from './support.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const floorBin = join(root, 'build', 'bin', 'orv-bench-floor')
const database = process.env.BENCH_DATABASE ?? ''
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const GAMES = 50
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)

const freePort = () =>
  new Promise((ok) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port
      s.close(() => ok(p))
    })
  })
const port = await freePort()
// BENCH_DATA=<folder> keeps the generated data there and reuses it on the next run.
const keep = process.env.BENCH_DATA ?? ''
if (keep) mkdirSync(keep, { recursive: true })
const data = keep || mkdtempSync(join(tmpdir(), 'orv-bench-search-'))
const saved = keep && existsSync(join(keep, 'search.json')) ? JSON.parse(readFileSync(join(keep, 'search.json'), 'utf8')) : null
const admin = saved?.admin ?? { username: 'operator', password: randomBytes(8).toString('hex') }
const child = spawn(
  bin,
  ['--listen', `127.0.0.1:${port}`, '--data', data, '--admin-username', admin.username, '--admin-password', admin.password, '--phone-listen', 'off',
    '--registration-limit', '1000', ...(database ? ['--database', database] : [])],
  { stdio: ['ignore', 'pipe', 'pipe'] },
)
let log = ''
child.stdout.on('data', (d) => (log += d))
child.stderr.on('data', (d) => (log += d))
const base = `http://127.0.0.1:${port}/api/v1`

const sql = sqlRunner(database, data)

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

  console.log(`generating ${ACCOUNTS} accounts with their search terms …`)
  const t0 = performance.now()
  const gameRows = games.map((id, k) => `(${k}, '${id}')`).join(', ')
  const columns = 'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, bound_phone, status, selling_cents'
  const listing = (id, code, ext) =>
    `INSERT INTO account_listings (id, tenant_id, account_id, external_code, external_id, created_at) SELECT 'l' || id, tenant_id, id, ${code}, ${ext}, created_at FROM game_accounts WHERE tenant_id = '${me.tenantId}' AND number_seq % 5 = 0;`
  if (database) {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
INSERT INTO game_accounts (${columns})
SELECT 'bench' || lpad(i::text, 8, '0'), '${me.tenantId}', 'A' || lpad(i::text, 7, '0'), i, '${me.actorId}', t, t, g.id, 'player' || i, 'player' || i,
  '139' || lpad(i::text, 8, '0'), '待上架', (i * 7919) % 100000
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(1::bigint, ${ACCOUNTS}) AS i) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
${listing('id', "'XY' || number_seq", "'EXT' || number_seq")}
ANALYZE;`)
  } else {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO game_accounts (${columns})
SELECT printf('bench%08d', i), '${me.tenantId}', printf('A%07d', i), i, '${me.actorId}', t, t, g.id, 'player' || i, 'player' || i,
  printf('139%08d', i), '待上架', (i * 7919) % 100000
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
${listing('id', "'XY' || number_seq", "'EXT' || number_seq")}
COMMIT;
ANALYZE;`)
  }
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
}

let floor
try {
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  const dealer = new Session(base)
  if (saved) {
    await dealer.encrypted('/auth/login', { username: 'benchdealer', password: saved.password, rememberAccount: false, client: 'web' })
    console.log(`reusing ${saved.accounts} accounts in ${data}`)
  } else {
    const password = `Pw-${randomBytes(8).toString('hex')}`
    await generate(dealer, password)
    if (keep) writeFileSync(join(keep, 'search.json'), JSON.stringify({ admin, password, accounts: ACCOUNTS }))
  }

  // The mix: 4 numbers, 3 login prefixes, 2 phones, 1 external code in every ten queries.
  const pick = (k) => 1 + ((k * 7919 + 13) % ACCOUNTS)
  const paths = []
  for (let k = 0; k < 200; k++) {
    const i = pick(k)
    const q = [
      `A${String(i).padStart(7, '0')}`, `A${String(i).padStart(7, '0')}`, `A${String(i).padStart(7, '0')}`, `A${String(i).padStart(7, '0')}`,
      `player${String(i).slice(0, 3)}`, `player${i}`.slice(0, 10), `player${i}`,
      `139${String(i).padStart(8, '0')}`, `139${String(i).padStart(8, '0')}`.slice(0, 9),
      `xy${Math.max(5, i - (i % 5))}`,
    ][k % 10]
    paths.push(`/search?q=${encodeURIComponent(q)}`)
  }
  const check = await dealer.call('GET', paths[0])
  console.log(`one answer: ${check.groups.map((g) => `${g.id} ${g.total}`).join(', ')}`)

  const floorPort = await freePort()
  floor = spawn(floorBin, [String(floorPort)], { stdio: 'ignore' })
  await new Promise((r) => setTimeout(r, 300))
  const floorP99 = measureGets({ label: 'floor (fixed body)', origin: `http://127.0.0.1:${floorPort}`, cookie: '', paths: ['/'], connections: CONNECTIONS, seconds: SECONDS, targetMs: 50, folder: data })
  const limit = Math.min(50, 30 * Math.max(0.5, floorP99))
  const p99 = measureGets({ label: 'GET /search (numbers, logins, phones, codes)', origin: base.replace(/\/api\/v1$/, ''), cookie: dealer.cookie, paths, connections: CONNECTIONS, seconds: SECONDS, targetMs: limit, folder: data })
  const t0 = performance.now()
  const two = await dealer.call('GET', '/search?q=pl')
  console.log(`two characters ("pl", ${two.groups.find((g) => g.id === 'accounts')?.total ?? 0} accounts): ${(performance.now() - t0).toFixed(1)} ms (information)`)
  process.exitCode = p99 <= limit ? 0 : 1
} finally {
  floor?.kill('SIGTERM')
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  if (!keep) rmSync(data, { recursive: true, force: true })
}
