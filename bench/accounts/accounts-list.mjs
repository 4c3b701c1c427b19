// Starts orv-service on a fresh data folder (SQLite, or the PostgreSQL database
// in BENCH_DATABASE), registers a tenant, generates its accounts directly in the
// database, then measures:
//   - GET /api/v1/game-accounts with a game filter, a price range and a sort,
//     16 connections (wrk); target p99 under 50 ms;
//   - creation throughput of POST /game-accounts (JWE body + Idempotency-Key).
import { randomBytes, randomUUID } from 'node:crypto'
import { measureGets } from '../support/wrk.mjs'
import { createBenchTenant, database, generator, signInDealer, startBenchService } from './support.mjs'

const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)
const CREATES = Number(process.env.BENCH_CREATES ?? 500)

const svc = await startBenchService({
  tmpPrefix: 'orv-bench-accounts-',
  state: 'bench.json',
  args: process.env.BENCH_ARGS ? process.env.BENCH_ARGS.split(' ') : [],
})
const { base, data } = svc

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

async function generate() {
  const tenant = await createBenchTenant(svc)
  const { games, me } = tenant
  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const g = generator()
  const columns = 'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, account_status, selling_cents, cost_cents, stock_since, acquired_at, stocked_at'
  svc.sql(`${g.games(games)}
${g.transaction(`INSERT INTO game_accounts (${columns})
SELECT ${g.pad('bench', 8)}, '${me.tenantId}', ${g.pad('B', 7)}, i, '${me.actorId}', t, t, bench_games.id, 'login' || i, 'login' || i,
  CASE WHEN i % 10 = 0 THEN '已售出' ELSE '待上架' END, '正常', (i * 7919) % 100000, (i * 104729) % 80000, 1767225600 + i, t, t
FROM ${g.rows(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${games.length};`)}`)
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return tenant
}

try {
  let games, dealer
  if (svc.saved) {
    games = svc.saved.games
    dealer = await signInDealer(svc, svc.saved.password)
    console.log(`reusing ${svc.saved.accounts} accounts in ${data}`)
  } else {
    const tenant = await generate()
    ;({ games, dealer } = tenant)
    svc.save({ password: tenant.password, games, accounts: ACCOUNTS })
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
      await dealer.encrypted('/game-accounts', { gameId: games[n % games.length], loginAccount: `new-${run}-${n}`, sellingPrice: '88.00' }, { 'Idempotency-Key': randomUUID() })
    }
  }))
  const seconds = (performance.now() - t1) / 1000
  console.log(`POST /game-accounts (JWE + Idempotency-Key): ${CREATES} accounts in ${seconds.toFixed(2)} s, ${(CREATES / seconds).toFixed(0)}/s`)
  process.exitCode = p99 < 50 && p99Created < 50 ? 0 : 1
} finally {
  await svc.stop()
}
