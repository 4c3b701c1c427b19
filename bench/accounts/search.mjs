// The global search under load: a tenant of BENCH_ACCOUNTS accounts (1,000,000 by default) over
// 50 games with bound phones, and listings with external codes for a fifth of them, generated in
// the database; then GET /api/v1/search at 16 connections (wrk) over a mix of queries: 40 % whole
// account numbers, 30 % login prefixes of 4+ characters, 20 % bound phones, 10 % external codes.
// Floor: orv-bench-floor measured right before. Target: p99 at most 30 × the floor's p99 (counted
// as at least 0.5 ms) and under 50 ms. A two-character query's latency is printed as information.
import { spawn } from 'node:child_process'
import { join } from 'node:path'
import { measureGets } from '../support/wrk.mjs'
import { createBenchTenant, database, freePort, generator, root, signInDealer, startBenchService } from './support.mjs'

const floorBin = join(root, 'build', 'bin', 'orv-bench-floor')
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)

const svc = await startBenchService({ tmpPrefix: 'orv-bench-search-', state: 'search.json' })
const { base, data } = svc

async function generate() {
  const tenant = await createBenchTenant(svc)
  const { games, me } = tenant
  console.log(`generating ${ACCOUNTS} accounts with their search terms …`)
  const t0 = performance.now()
  const g = generator()
  const columns = 'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, bound_phone, status, selling_cents'
  svc.sql(`${g.games(games)}
${g.transaction(`INSERT INTO game_accounts (${columns})
SELECT ${g.pad('bench', 8)}, '${me.tenantId}', ${g.pad('A', 7)}, i, '${me.actorId}', t, t, bench_games.id, 'player' || i, 'player' || i,
  ${g.pad('139', 8)}, '待上架', (i * 7919) % 100000
FROM ${g.rows(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${games.length};
INSERT INTO account_listings (id, tenant_id, account_id, external_code, external_id, created_at)
SELECT 'l' || id, tenant_id, id, 'XY' || number_seq, 'EXT' || number_seq, created_at FROM game_accounts WHERE tenant_id = '${me.tenantId}' AND number_seq % 5 = 0;`)}`)
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return tenant
}

let floor
try {
  let dealer
  if (svc.saved) {
    dealer = await signInDealer(svc, svc.saved.password)
    console.log(`reusing ${svc.saved.accounts} accounts in ${data}`)
  } else {
    const tenant = await generate()
    dealer = tenant.dealer
    svc.save({ password: tenant.password, accounts: ACCOUNTS })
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
  await svc.stop()
}
