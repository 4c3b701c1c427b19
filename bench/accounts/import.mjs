// Inventory import under a big stock: a tenant with 100,000 accounts over 10 games and a
// template-format file of 100,000 rows on 10 sheets with 10 columns: 80,000 new rows, 10,000
// unchanged, 5,000 that fill an empty 报价 and 5,000 that clash on 回收价 (resolved "overwrite").
// Floors in the same run (orv-bench-sheets-floor): the raw read of the same file and the raw write
// of the same rows through the service's database layer. Targets: preview at most 5 × the raw
// read, commit at most 2 × (raw read + raw write), each under 60 s; the file at most 5 MiB.
import { execFileSync } from 'node:child_process'
import { readFileSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { createBenchTenant, database, generator, root, startBenchService } from './support.mjs'

const floorBin = join(root, 'build', 'bin', 'orv-bench-sheets-floor')
const makeBin = join(root, 'build', 'bin', 'orv-sheet-make')
const GAMES = 10
const PER_GAME = Number(process.env.BENCH_IMPORT_ROWS ?? 100_000) / GAMES

// Always a fresh tenant: the import changes the stock it is measured on.
const svc = await startBenchService({ tmpPrefix: 'orv-bench-import-', state: 'import.json', reusable: false })
const { data } = svc
const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`

// A game with one account type and one server, as the template's rows name them.
async function importGame(operator, g) {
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
  return { ...game, server: server.id }
}

try {
  const { dealer, games, me } = await createBenchTenant(svc, GAMES, importGame)

  // The stock: account i belongs to game i % 10; every second one of a game has no 报价.
  const total = PER_GAME * GAMES
  const gameRows = games.map((g, k) => `(${k}, '${g.id}', '${g.server}')`).join(', ')
  const columns =
    'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, account_type, server_id, login_account, login_norm, real_name_status, cost_cents, selling_cents, stocked_at, acquired_at'
  const t0 = performance.now()
  const g = generator()
  svc.sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT, server TEXT); INSERT INTO bench_games VALUES ${gameRows};
${g.transaction(`INSERT INTO game_accounts (${columns})
SELECT ${g.pad('bench', 8)}, '${me.tenantId}', ${g.pad('A', 7)}, i, '${me.actorId}', t, t, bench_games.id, 'AND', bench_games.server,
  'player' || i, 'player' || i, '可二次', 10000, CASE WHEN (i / ${GAMES}) % 2 = 1 THEN NULL ELSE 20000 END, t, t
FROM ${g.rows(total - 1, 1, 0)} JOIN bench_games ON bench_games.k = s.i % ${GAMES};
INSERT INTO sequences (name, value) VALUES ('account-number:${me.tenantId}', ${total}) ON CONFLICT (name) DO UPDATE SET value = ${total};`)}`)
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
  await svc.stop()
}
