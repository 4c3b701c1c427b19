// Inventory export of a big stock: a tenant of BENCH_ACCOUNTS accounts (1,000,000 by default) over
// 50 games with five attributes each, generated in the database; GET /game-accounts/export with
// the default fields and statuses=all, from request to the last byte of the answer. Floor in the
// same run: a workbook of the same shape (sheets, rows, columns, cell types and formats) written in
// constant-memory mode from values made in memory (orv-bench-sheets-floor write-export). Targets:
// at most 1.5 × the floor and under 110 s; the service's resident memory grows by at most 3 × the
// produced file + 128 MiB (read from /proc while the request runs).
import { execFileSync } from 'node:child_process'
import { readFileSync, rmSync } from 'node:fs'
import { join } from 'node:path'
import { createBenchTenant, database, generator, root, signInDealer, startBenchService } from './support.mjs'

const floorBin = join(root, 'build', 'bin', 'orv-bench-sheets-floor')
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const GAMES = 50
const ATTRIBUTES = 5

const svc = await startBenchService({ tmpPrefix: 'orv-bench-export-', state: 'export.json' })
const { base, data } = svc
const rss = () => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${svc.pid}/status`, 'utf8'))?.[1] ?? 0) * 1024

// A game with five attributes of the common kinds; answers its id and the attribute values of its
// accounts, with the level's place marked by "#".
async function attributedGame(operator, g) {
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
  return {
    id: game.id,
    attrs: JSON.stringify({ [level.id]: 0, [rank.id]: king, [skins.id]: [s1, s2], [vip.id]: true, [note.id]: '基准说明' }).replace(
      ':0,',
      ':#,',
    ),
  }
}

async function generate() {
  const tenant = await createBenchTenant(svc, GAMES, attributedGame)
  const { games, me } = tenant
  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const gameRows = games
    .map((g, k) => `(${k}, '${g.id}', '${g.attrs.split('#')[0].replace(/'/g, "''")}', '${g.attrs.split('#')[1].replace(/'/g, "''")}')`)
    .join(', ')
  const columns =
    'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, cost_cents, selling_cents, acquired_at, game_attributes'
  const g = generator()
  svc.sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT, a TEXT, b TEXT); INSERT INTO bench_games VALUES ${gameRows};
${g.transaction(`INSERT INTO game_accounts (${columns})
SELECT ${g.pad('bench', 8)}, '${me.tenantId}', ${g.pad('A', 7)}, i, '${me.actorId}', t, t, bench_games.id, 'player' || i, 'player' || i,
  CASE WHEN i % 5 = 0 THEN '已售出' ELSE '待上架' END, 500 + i % 1000, 1000 + (i * 7919) % 100000, t, bench_games.a || (i % 100) || bench_games.b
FROM ${g.rows(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${GAMES};`)}`)
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return tenant
}

try {
  let dealer
  if (svc.saved) {
    dealer = await signInDealer(svc, svc.saved.password)
    console.log(`reusing ${svc.saved.accounts} accounts in ${data}`)
  } else {
    const tenant = await generate()
    dealer = tenant.dealer
    svc.save({ password: tenant.password, tenantId: tenant.me.tenantId, accounts: ACCOUNTS })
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
  await svc.stop()
}
