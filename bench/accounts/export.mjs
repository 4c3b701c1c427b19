// Inventory export of a big stock: a tenant of BENCH_ACCOUNTS accounts (1,000,000 by default) over
// 50 games with five attributes each, generated in the database; GET /game-accounts/export with
// the default fields and statuses=all, from request to the last byte of the answer. Floor in the
// same run: a workbook of the same shape (sheets, rows, columns, cell types and formats) written in
// constant-memory mode from values made in memory (orv-bench-sheets-floor write-export). Targets:
// at most 1.5 × the floor and under 110 s; the service's resident memory grows by at most 3 × the
// produced file + 128 MiB (read from /proc while the request runs).
import { spawn, execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { Session, sqlRunner } from './support.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const floorBin = join(root, 'build', 'bin', 'orv-bench-sheets-floor')
const database = process.env.BENCH_DATABASE ?? ''
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const GAMES = 50
const ATTRIBUTES = 5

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
const data = keep || mkdtempSync(join(tmpdir(), 'orv-bench-export-'))
const saved = keep && existsSync(join(keep, 'export.json')) ? JSON.parse(readFileSync(join(keep, 'export.json'), 'utf8')) : null
const admin = saved?.admin ?? { username: 'operator', password: randomBytes(8).toString('hex') }
const child = spawn(
  bin,
  [
    '--listen',
    `127.0.0.1:${port}`,
    '--data',
    data,
    '--admin-username',
    admin.username,
    '--admin-password',
    admin.password,
    '--phone-listen',
    'off',
    '--registration-limit',
    '1000',
    ...(database ? ['--database', database] : []),
  ],
  { stdio: ['ignore', 'pipe', 'pipe'] },
)
let log = ''
child.stdout.on('data', (d) => (log += d))
child.stderr.on('data', (d) => (log += d))
const base = `http://127.0.0.1:${port}/api/v1`
const sql = sqlRunner(database, data)
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${child.pid}/status`, 'utf8'))?.[1] ?? 0) * 1024

async function generate(dealer, password) {
  const operator = new Session(base)
  await operator.encrypted('/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  await operator.encrypted('/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })
  const games = []
  for (let g = 0; g < GAMES; g++) {
    const game = await operator.call('POST', '/games', {
      name: `导出基准${g}`,
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    })
    const def = (code, label, controlType, valueType) =>
      operator.call('POST', `/games/${game.id}/attribute-definitions`, {
        groupId: '',
        code,
        label,
        controlType,
        valueType,
        rules: {},
        unit: '',
        helpText: '',
        sortOrder: 0,
        enabled: true,
        requiredOnIntake: false,
        requiredOnListing: false,
        isPublic: false,
        filterable: true,
      })
    const level = await def('level', '等级', 'number', 'number')
    const rank = await def('rank', '段位', 'select', 'option')
    const skins = await def('skins', '皮肤', 'multi_select', 'option_list')
    const vip = await def('vip', '贵族', 'switch', 'boolean')
    const note = await def('note', '说明', 'text', 'string')
    const option = async (attributeId, code, label) =>
      (
        await operator.call('POST', `/games/${game.id}/attribute-options`, {
          attributeId,
          code,
          label,
          category: '',
          enabled: true,
          sortOrder: 0,
        })
      ).id
    const king = await option(rank.id, 'king', '王者')
    const s1 = await option(skins.id, 's1', '皮肤一')
    const s2 = await option(skins.id, 's2', '皮肤二')
    // The attribute values of the game's accounts, with the level's place marked by "#".
    games.push({
      id: game.id,
      attrs: JSON.stringify({ [level.id]: 0, [rank.id]: king, [skins.id]: [s1, s2], [vip.id]: true, [note.id]: '基准说明' }).replace(
        ':0,',
        ':#,',
      ),
    })
  }
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  await dealer.encrypted('/public/register', {
    companyName: '基准公司',
    contactName: '张三',
    phone: '13800138000',
    username: 'benchdealer',
    password,
  })
  await dealer.encrypted('/auth/login', { username: 'benchdealer', password, rememberAccount: false, client: 'web' })
  const me = await dealer.call('GET', '/auth/me')
  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const gameRows = games
    .map((g, k) => `(${k}, '${g.id}', '${g.attrs.split('#')[0].replace(/'/g, "''")}', '${g.attrs.split('#')[1].replace(/'/g, "''")}')`)
    .join(', ')
  const columns =
    'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, cost_cents, selling_cents, acquired_at, game_attributes'
  if (database)
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT, a TEXT, b TEXT); INSERT INTO bench_games VALUES ${gameRows};
INSERT INTO game_accounts (${columns})
SELECT 'bench' || lpad(i::text, 8, '0'), '${me.tenantId}', 'A' || lpad(i::text, 7, '0'), i, '${me.actorId}', t, t, g.id, 'player' || i, 'player' || i,
  CASE WHEN i % 5 = 0 THEN '已售出' ELSE '待上架' END, 500 + i % 1000, 1000 + (i * 7919) % 100000, t, g.a || (i % 100) || g.b
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(1::bigint, ${ACCOUNTS}) AS i) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
ANALYZE;`)
  else
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT, a TEXT, b TEXT); INSERT INTO bench_games VALUES ${gameRows};
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO game_accounts (${columns})
SELECT printf('bench%08d', i), '${me.tenantId}', printf('A%07d', i), i, '${me.actorId}', t, t, g.id, 'player' || i, 'player' || i,
  CASE WHEN i % 5 = 0 THEN '已售出' ELSE '待上架' END, 500 + i % 1000, 1000 + (i * 7919) % 100000, t, g.a || (i % 100) || g.b
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
COMMIT;
ANALYZE;`)
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return me.tenantId
}

try {
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  const dealer = new Session(base)
  if (saved) {
    await dealer.encrypted('/auth/login', { username: 'benchdealer', password: saved.password, rememberAccount: false, client: 'web' })
    console.log(`reusing ${saved.accounts} accounts in ${data}`)
  } else {
    const password = `Pw-${randomBytes(8).toString('hex')}`
    const tenantId = await generate(dealer, password)
    if (keep) writeFileSync(join(keep, 'export.json'), JSON.stringify({ admin, password, tenantId, accounts: ACCOUNTS }))
  }

  // The default fields: ten columns besides the number, 游戏属性 expanded into five.
  const columns = 1 + 10 + ATTRIBUTES
  const floorOut = join(data, 'floor.xlsx')
  const [floorMs, floorBytes] = execFileSync(
    floorBin,
    ['write-export', floorOut, String(GAMES), String(Math.ceil(ACCOUNTS / GAMES)), String(columns)],
    {
      encoding: 'utf8',
    },
  )
    .trim()
    .split(' ')
    .map(Number)
  rmSync(floorOut, { force: true })
  console.log(
    `floor (${GAMES} sheets × ${Math.ceil(ACCOUNTS / GAMES)} rows × ${columns} columns): ${(floorMs / 1000).toFixed(1)} s, ${(floorBytes / 1048576).toFixed(1)} MiB`,
  )

  const before = rss()
  let peak = before
  const poll = setInterval(() => (peak = Math.max(peak, rss())), 100)
  const t0 = performance.now()
  const res = await fetch(`${base}/game-accounts/export?statuses=all`, { headers: { Cookie: dealer.cookie } })
  const text = await res.text()
  const ms = performance.now() - t0
  clearInterval(poll)
  peak = Math.max(peak, rss())
  if (res.status !== 200) throw new Error(`export answered ${res.status}: ${text.slice(0, 300)}`)
  const file = Buffer.from(JSON.parse(text).data, 'base64').length
  const grown = peak - before
  const memoryOk = grown <= 3 * file + 128 * 1048576
  const timeOk = ms <= 1.5 * floorMs && ms < 110000
  console.log(
    `GET /game-accounts/export: ${(ms / 1000).toFixed(1)} s (${(ms / floorMs).toFixed(2)} × floor) ${timeOk ? '(ok)' : '(over the target)'}; ` +
      `file ${(file / 1048576).toFixed(1)} MiB; memory grew ${(grown / 1048576).toFixed(0)} MiB ${memoryOk ? '(ok)' : '(over 3 × file + 128 MiB)'}`,
  )
  process.exitCode = timeOk && memoryOk ? 0 : 1
} finally {
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  if (!keep) rmSync(data, { recursive: true, force: true })
}
