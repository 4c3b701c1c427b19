// Batch changes under a big stock: a tenant of BENCH_ACCOUNTS accounts (1,000,000 by default) over
// 50 games, ten distribution tags, generated in the database; then PATCH /api/v1/game-accounts/batch
// with 1,000 items (percent) repeated 20 times, the versions read fresh each time. Floor: the same
// 1,000 single-row price UPDATEs in one transaction through the service's database layer
// (orv-bench-batch-floor), in the same run. Target: median at most 5 × the floor, every run under
// 1 s. A by-tag repricing of 10,000 accounts is printed as information.
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { Session, sqlRunner } from './support.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const floorBin = join(root, 'build', 'bin', 'orv-bench-batch-floor')
const database = process.env.BENCH_DATABASE ?? ''
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const GAMES = 50
const RUNS = Number(process.env.BENCH_RUNS ?? 20)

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
const data = keep || mkdtempSync(join(tmpdir(), 'orv-bench-batch-'))
const saved = keep && existsSync(join(keep, 'batch.json')) ? JSON.parse(readFileSync(join(keep, 'batch.json'), 'utf8')) : null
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

  for (let t = 0; t < 10; t++) await dealer.call('POST', '/dictionary-items', { id: `d${t}`, type: 'distribution_tag', label: `分发${t}`, enabled: true })
  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const gameRows = games.map((id, k) => `(${k}, '${id}')`).join(', ')
  const columns = 'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, selling_cents, distribution_tag_id'
  if (database) {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
INSERT INTO game_accounts (${columns})
SELECT 'bench' || lpad(i::text, 8, '0'), '${me.tenantId}', 'A' || lpad(i::text, 7, '0'), i, '${me.actorId}', t, t, g.id, 'player' || i, 'player' || i,
  '待上架', 1000 + (i * 7919) % 100000, 'd' || (i % 10)
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(1::bigint, ${ACCOUNTS}) AS i) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
ANALYZE;`)
  } else {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO game_accounts (${columns})
SELECT printf('bench%08d', i), '${me.tenantId}', printf('A%07d', i), i, '${me.actorId}', t, t, g.id, 'player' || i, 'player' || i,
  '待上架', 1000 + (i * 7919) % 100000, 'd' || (i % 10)
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
COMMIT;
ANALYZE;`)
  }
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return me.tenantId
}

try {
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  const dealer = new Session(base)
  let tenantId
  if (saved) {
    await dealer.encrypted('/auth/login', { username: 'benchdealer', password: saved.password, rememberAccount: false, client: 'web' })
    tenantId = saved.tenantId
    console.log(`reusing ${saved.accounts} accounts in ${data}`)
  } else {
    const password = `Pw-${randomBytes(8).toString('hex')}`
    tenantId = await generate(dealer, password)
    if (keep) writeFileSync(join(keep, 'batch.json'), JSON.stringify({ admin, password, tenantId, accounts: ACCOUNTS }))
  }

  // 1,000 accounts spread over the stock; their versions are read fresh before each run.
  const ids = Array.from({ length: 1000 }, (_, k) => `bench${String(1 + ((k * 7919) % ACCOUNTS)).padStart(8, '0')}`)
  const versions = () => {
    const list = ids.map((id) => `'${id}'`).join(',')
    const out = database
      ? execFileSync('psql', [database, '-qAtc', `SELECT id || ' ' || version FROM game_accounts WHERE id IN (${list})`], { encoding: 'utf8' })
      : execFileSync('sqlite3', [join(data, 'orv.db'), `SELECT id || ' ' || version FROM game_accounts WHERE id IN (${list})`], { encoding: 'utf8' })
    return new Map(out.trim().split('\n').map((l) => [l.split(' ')[0], Number(l.split(' ')[1])]))
  }
  const floorMs = Number(
    execFileSync(floorBin, [database || `sqlite:${join(data, 'orv.db')}`, tenantId, String(RUNS), ...ids], { encoding: 'utf8' }).trim(),
  )
  console.log(`floor (1,000 single-row UPDATEs in one transaction): median ${floorMs.toFixed(1)} ms`)
  const times = []
  for (let r = 0; r < RUNS; r++) {
    const v = versions()
    const items = ids.map((id) => ({ id, version: v.get(id) }))
    const t0 = performance.now()
    const answer = await dealer.call('PATCH', '/game-accounts/batch', { items, priceChange: { mode: 'percent', value: r % 2 ? '-1' : '1' } })
    times.push(performance.now() - t0)
    const failed = answer.items.filter((i) => !i.success)
    if (failed.length) throw new Error(`${failed.length} items failed: ${failed[0].reason}`)
  }
  const sorted = [...times].sort((a, b) => a - b)
  const median = sorted[Math.floor(sorted.length / 2)]
  const ok = median <= 5 * floorMs && sorted.at(-1) < 1000
  console.log(`PATCH /game-accounts/batch (1,000 items, percent): median ${median.toFixed(1)} ms (${(median / floorMs).toFixed(1)} × floor), max ${sorted.at(-1).toFixed(1)} ms ${ok ? '(ok)' : '(over the target)'}`)

  // By tag: one tag holds a tenth of the stock; the request is told to touch at most what is there.
  const t1 = performance.now()
  const byTag = await dealer.call('PATCH', '/game-accounts/batch', { distributionTagIds: ['d3'], priceChange: { mode: 'add', value: '1' } })
  console.log(`by distribution tag (${byTag.items.length} accounts): ${(performance.now() - t1).toFixed(0)} ms (information)`)
  process.exitCode = ok ? 0 : 1
} finally {
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  if (!keep) rmSync(data, { recursive: true, force: true })
}
