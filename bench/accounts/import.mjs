// Inventory import under a big stock: a tenant with 100,000 accounts over 10 games and a
// template-format file of 100,000 rows on 10 sheets with 10 columns: 80,000 new rows, 10,000
// unchanged, 5,000 that fill an empty 报价 and 5,000 that clash on 回收价 (resolved "overwrite").
// Floors in the same run (orv-bench-sheets-floor): the raw read of the same file and the raw write
// of the same rows through the service's database layer. Targets: preview at most 5 × the raw
// read, commit at most 2 × (raw read + raw write), each under 60 s; the file at most 5 MiB.
import { spawn, execFileSync } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { Session, sqlRunner } from './support.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const floorBin = join(root, 'build', 'bin', 'orv-bench-sheets-floor')
const makeBin = join(root, 'build', 'bin', 'orv-sheet-make')
const database = process.env.BENCH_DATABASE ?? ''
const GAMES = 10
const PER_GAME = Number(process.env.BENCH_IMPORT_ROWS ?? 100_000) / GAMES

const freePort = () =>
  new Promise((ok) => {
    const s = createServer()
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port
      s.close(() => ok(p))
    })
  })
const port = await freePort()
const data = mkdtempSync(join(tmpdir(), 'orv-bench-import-'))
const admin = { username: 'operator', password: randomBytes(8).toString('hex') }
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
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`

try {
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  const operator = new Session(base)
  await operator.encrypted('/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  await operator.encrypted('/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })
  const games = []
  for (let g = 0; g < GAMES; g++) {
    const game = await operator.call('POST', '/games', {
      name: `导入基准${g}`,
      code: `IMB${g}`,
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    })
    await operator.call('PATCH', `/games/${game.id}`, { accountTypes: [{ code: 'AND', name: '安卓', enabled: true, sortOrder: 0 }] })
    const server = await operator.call('POST', '/game-servers', {
      gameId: game.id,
      parentId: '',
      name: '一服',
      code: '',
      enabled: true,
      selectable: true,
    })
    games.push({ ...game, server: server.id })
  }
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  const dealer = new Session(base)
  const password = `Pw-${randomBytes(8).toString('hex')}`
  await dealer.encrypted('/public/register', {
    companyName: '基准公司',
    contactName: '张三',
    phone: '13800138000',
    username: 'benchdealer',
    password,
  })
  await dealer.encrypted('/auth/login', { username: 'benchdealer', password, rememberAccount: false, client: 'web' })
  const me = await dealer.call('GET', '/auth/me')

  // The stock: account i belongs to game i % 10; every second one of a game has no 报价.
  const total = PER_GAME * GAMES
  const gameRows = games.map((g, k) => `(${k}, '${g.id}', '${g.server}')`).join(', ')
  const columns =
    'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, account_type, server_id, login_account, login_norm, real_name_status, cost_cents, selling_cents, stocked_at, acquired_at'
  const t0 = performance.now()
  if (database)
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT, server TEXT); INSERT INTO bench_games VALUES ${gameRows};
INSERT INTO game_accounts (${columns})
SELECT 'bench' || lpad(i::text, 8, '0'), '${me.tenantId}', 'A' || lpad(i::text, 7, '0'), i, '${me.actorId}', t, t, g.id, 'AND', g.server,
  'player' || i, 'player' || i, '可二次', 10000, CASE WHEN (i / ${GAMES}) % 2 = 1 THEN NULL ELSE 20000 END, t, t
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(0::bigint, ${total - 1}) AS i) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
INSERT INTO sequences (name, value) VALUES ('account-number:${me.tenantId}', ${total}) ON CONFLICT (name) DO UPDATE SET value = ${total};
ANALYZE;`)
  else
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT, server TEXT); INSERT INTO bench_games VALUES ${gameRows};
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ${total - 1})
INSERT INTO game_accounts (${columns})
SELECT printf('bench%08d', i), '${me.tenantId}', printf('A%07d', i), i, '${me.actorId}', t, t, g.id, 'AND', g.server,
  'player' || i, 'player' || i, '可二次', 10000, CASE WHEN (i / ${GAMES}) % 2 = 1 THEN NULL ELSE 20000 END, t, t
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
INSERT INTO sequences (name, value) VALUES ('account-number:${me.tenantId}', ${total}) ON CONFLICT (name) DO UPDATE SET value = ${total};
COMMIT;
ANALYZE;`)
  console.log(`${total} accounts generated in ${seconds(performance.now() - t0)} (${database ? 'PostgreSQL' : 'SQLite'})`)

  // The file: per game 80 % new, 10 % unchanged, 5 % filling 报价, 5 % clashing on 回收价.
  const head = ['来源编号', '游戏账号', '游戏密码', '账号类型', '区服', '实名状态', '回收价', '报价', '收号时间', '账号备注']
  const newRows = PER_GAME * 0.8
  const same = PER_GAME * 0.1
  const part = PER_GAME * 0.05
  const resolutions = {}
  const sheets = games.map((g, k) => {
    const name = `${g.name}-填写`
    const rows = [[`游戏：${g.name}　游戏编码：${g.code}（请勿修改本行，从第 3 行开始填写）`], head]
    const player = (j) => `player${k + GAMES * j}`
    for (let n = 0; n < newRows; n++)
      rows.push([`S${k}-${n}`, `new${k}-${n}`, `pw${n}`, '安卓', '一服', '可二次', 100, 200, { date: '2026-11-01 10:00:00' }, '备注'])
    for (let n = 0; n < same; n++) rows.push([null, player(2 * n), null, null, null, null, 100, 200])
    for (let n = 0; n < part; n++) rows.push([null, player(2 * n + 1), null, null, null, null, null, 200])
    for (let n = 0; n < part; n++) {
      rows.push([null, player(2 * (same + n)), null, null, null, null, 120])
      resolutions[`${name}:${rows.length}`] = { action: 'overwrite' }
    }
    return { name, rows }
  })
  const file = join(data, 'import.xlsx')
  execFileSync(makeBin, [file], { input: JSON.stringify({ sheets }), maxBuffer: 1 << 30 })
  const size = statSync(file).size
  const bytes = readFileSync(file).toString('base64')
  console.log(`file: ${(size / 1048576).toFixed(2)} MiB ${size <= 5242880 ? '(ok)' : '(over 5 MiB)'}`)

  const readMs = Number(execFileSync(floorBin, ['read', file], { encoding: 'utf8' }).trim())
  const writeMs = Number(
    execFileSync(
      floorBin,
      ['write-import', database || `sqlite:${join(data, 'orv.db')}`, String(newRows * GAMES), String(2 * part * GAMES), '8'],
      {
        encoding: 'utf8',
      },
    ).trim(),
  )
  console.log(`floors: raw read ${seconds(readMs)}, raw write ${seconds(writeMs)}`)

  const body = { data: bytes, fileName: 'import.xlsx', source: 'template' }
  let t = performance.now()
  const preview = await dealer.call('POST', '/account-sync/imports/preview', body)
  const previewMs = performance.now() - t
  console.log(`preview: ${seconds(previewMs)} (${(previewMs / readMs).toFixed(1)} × raw read)`, JSON.stringify(preview.counts))
  t = performance.now()
  const commit = await dealer.call('POST', '/account-sync/imports', { ...body, resolutions })
  const commitMs = performance.now() - t
  console.log(
    `commit: ${seconds(commitMs)} (${(commitMs / (readMs + writeMs)).toFixed(1)} × (raw read + raw write))`,
    JSON.stringify(commit.counts),
  )
  const expected = { 新建: newRows * GAMES, 补全: part * GAMES, 覆盖: part * GAMES, 跳过: same * GAMES, 失败: 0 }
  const countsOk = JSON.stringify(commit.counts) === JSON.stringify(expected)
  if (!countsOk) console.log(`unexpected counts, wanted ${JSON.stringify(expected)}`)
  const ok =
    countsOk && size <= 5242880 && previewMs <= 5 * readMs && commitMs <= 2 * (readMs + writeMs) && previewMs < 60000 && commitMs < 60000
  console.log(ok ? 'import: within the targets' : 'import: over the targets')
  process.exitCode = ok ? 0 : 1
} finally {
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  rmSync(data, { recursive: true, force: true })
}
