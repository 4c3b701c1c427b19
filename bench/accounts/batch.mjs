// Batch changes under a big stock: a tenant of BENCH_ACCOUNTS accounts (1,000,000 by default) over
// 50 games, ten distribution tags, generated in the database; then PATCH /api/v1/game-accounts/batch
// with 1,000 items (percent) repeated 20 times, the versions read fresh each time. Floor: the same
// 1,000 single-row price UPDATEs in one transaction through the service's database layer
// (orv-bench-batch-floor), in the same run. Target: median at most 5 × the floor, every run under
// 1 s. A by-tag repricing of 10,000 accounts is printed as information.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { createBenchTenant, database, generator, root, signInDealer, startBenchService } from './support.mjs'

const floorBin = join(root, 'build', 'bin', 'orv-bench-batch-floor')
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const RUNS = Number(process.env.BENCH_RUNS ?? 20)

const svc = await startBenchService({ tmpPrefix: 'orv-bench-batch-', state: 'batch.json' })
const { data } = svc

async function generate() {
  const tenant = await createBenchTenant(svc)
  const { games, me, dealer } = tenant
  for (let t = 0; t < 10; t++) await dealer.call('POST', '/dictionary-items', { id: `d${t}`, type: 'distribution_tag', label: `分发${t}`, enabled: true })
  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const g = generator()
  const columns = 'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, selling_cents, distribution_tag_id'
  svc.sql(`${g.games(games)}
${g.transaction(`INSERT INTO game_accounts (${columns})
SELECT ${g.pad('bench', 8)}, '${me.tenantId}', ${g.pad('A', 7)}, i, '${me.actorId}', t, t, bench_games.id, 'player' || i, 'player' || i,
  '待上架', 1000 + (i * 7919) % 100000, 'd' || (i % 10)
FROM ${g.rows(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${games.length};`)}`)
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return tenant
}

try {
  let dealer, tenantId
  if (svc.saved) {
    dealer = await signInDealer(svc, svc.saved.password)
    tenantId = svc.saved.tenantId
    console.log(`reusing ${svc.saved.accounts} accounts in ${data}`)
  } else {
    const tenant = await generate()
    dealer = tenant.dealer
    tenantId = tenant.me.tenantId
    svc.save({ password: tenant.password, tenantId, accounts: ACCOUNTS })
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
  await svc.stop()
}
