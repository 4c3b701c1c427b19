// Statistics benchmark. Data generated in the database: one tenant with BENCH_ACCOUNTS accounts
// (1,000,000) over 50 games and 40 recovery employees, acquired over the last two years (5 %
// without cost, 3 % void), BENCH_SALES sales (200,000) completed over the same two years on 200
// stores (2 % cancelled, 3 % refunded, 1 % with compensation, 2 % with the price awaiting
// confirmation), their state-change history, then `orv-service --rebuild-statistics` (timed).
//   - warm: the report by month over 24 months (with and without a game), by week over 26 weeks,
//     by day over 90 days, and sales-detail pages 1-20, after one pass that fills the cache, at 16
//     connections; floor: orv-bench-floor answering the rotation's mean answer size. Target: p99
//     at most 3 × the floor's (counted as at least 0.5 ms), no answer other than 2xx;
//   - cold: every call of the rotation once with the answer cache off, one at a time; target:
//     every call under 8 s;
//   - printed: the two-year sales export from request to last byte.
import { execFileSync, spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { runWrk, wrkRun } from '../support/wrk.mjs'
import { createBenchTenant, database, freePort, root, signInDealer, startBenchService } from '../accounts/support.mjs'

const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const SALES = Math.min(Number(process.env.BENCH_SALES ?? 200_000), Math.floor(ACCOUNTS / 2))
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)
const bin = process.env.ORV_BIN_DIR ?? join(root, 'build', 'bin')
const DAY = 86_400
const now = Math.floor(Date.now() / 1000)
const start = now - 730 * DAY
const ymd = (secs) => new Date((secs + 8 * 3600) * 1000).toISOString().slice(0, 10)
let status = 0

const iso = (expr) =>
  database
    ? `to_char(to_timestamp(${expr}) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"')`
    : `strftime('%Y-%m-%dT%H:%M:%S.000Z', ${expr}, 'unixepoch')`
const series = (n) =>
  database
    ? `(SELECT i FROM generate_series(1::bigint, ${n}) AS i) s`
    : `(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${n}) SELECT i FROM n) s`
const pad = (prefix, expr) => (database ? `'${prefix}' || lpad((${expr})::text, 8, '0')` : `printf('${prefix}%08d', ${expr})`)

function generate(svc, tenant) {
  const { games, me } = tenant
  const T = me.tenantId
  // Account i: acquired at `acq(i)`; every (ACCOUNTS / SALES)-th one is sold `sold(i)` later.
  const every = Math.floor(ACCOUNTS / SALES)
  const acq = `(${start} + (i * 7919) % ${730 * DAY})`
  const sold = `(${acq} + 3600 + (i * 104729) % ${20 * DAY})`
  const done = `(${sold} + 600 + (i * 31) % ${5 * DAY})`
  const isSale = `(i % ${every} = 0 AND i / ${every} <= ${SALES})`
  const k = `(i / ${every})`
  const canceled = `(${isSale} AND ${k} % 50 = 1)`
  const statusOf = `CASE WHEN ${isSale} AND NOT ${canceled} THEN '已售出' ELSE '待上架' END`
  const voided = `(NOT ${isSale} AND i % 33 = 7)`
  // The service's own jobs may hold the write lock for a moment.
  const script = `${database ? '' : '.timeout 60000'}
CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${games.map((id, n) => `(${n}, '${id}')`).join(', ')};
${database ? '' : 'BEGIN;'}
INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm,
  status, account_status, cost_cents, selling_cents, stock_since, acquired_at, stocked_at, recovery_employee_id)
SELECT ${pad('ba', 'i')}, '${T}', ${pad('B', 'i')}, i, '${me.actorId}', ${iso(acq)}, ${iso(acq)}, bench_games.id, 'login' || i, 'login' || i,
  ${statusOf}, CASE WHEN ${voided} THEN '作废号' ELSE '正常' END,
  CASE WHEN i % 20 = 3 THEN NULL ELSE 1000 + (i * 7919) % 90000 END, 5000 + (i * 104729) % 120000, ${acq}, ${iso(acq)}, ${iso(acq)},
  'be-' || (i % 40)
FROM ${series(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${games.length};
INSERT INTO account_sales (id, tenant_id, account_id, store_id, channel_id, status, sale_cents, price_status, order_no, platform_fee_cents,
  insured, insurance_payer, insurance_fee_cents, refunded_cents, refunds, compensation_cents, operator_id, sold_at, completed_at, canceled_at,
  created_at, updated_at)
SELECT ${pad('bs', 'i')}, '${T}', ${pad('ba', 'i')}, CASE WHEN i % 97 = 0 THEN '' ELSE 'store-' || (i % 200) END, 'pangxie',
  CASE WHEN ${canceled} THEN '已取消' WHEN ${k} % 33 = 2 THEN '已退款' ELSE '已完成' END,
  2000 + (i * 15485863) % 150000, CASE WHEN ${k} % 50 = 3 THEN '待确认' ELSE '' END, 'NO' || i, (i * 13) % 2000,
  CASE WHEN i % 9 = 0 THEN 1 ELSE 0 END, CASE WHEN i % 18 = 0 THEN '卖家' WHEN i % 9 = 0 THEN '' ELSE '' END, CASE WHEN i % 9 = 0 THEN 500 ELSE NULL END,
  CASE WHEN ${k} % 33 = 2 THEN 1000 ELSE 0 END,
  CASE WHEN ${k} % 33 = 2 THEN '[{"amount":"10.00","refundedAt":"' || ${iso(`${done} + 3600`)} || '"}]' ELSE '[]' END,
  CASE WHEN ${k} % 100 = 5 THEN 800 ELSE 0 END, '${me.actorId}', ${iso(sold)},
  CASE WHEN ${canceled} THEN NULL ELSE ${iso(done)} END, CASE WHEN ${canceled} THEN ${iso(done)} ELSE NULL END, ${iso(sold)}, ${iso(sold)}
FROM ${series(ACCOUNTS)} WHERE ${isSale};
INSERT INTO after_sale_orders (id, tenant_id, account_id, type, status, sale_id, plan, compensation_cents, created_at, handled_at, updated_at)
SELECT ${pad('bo', 'i')}, '${T}', ${pad('ba', 'i')}, '销售售后', '已处理', ${pad('bs', 'i')}, '部分赔偿', 800, ${iso(`${done} + 7200`)},
  ${iso(`${done} + 7200`)}, ${iso(`${done} + 7200`)}
FROM ${series(ACCOUNTS)} WHERE ${isSale} AND ${k} % 100 = 5;
INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source, reason, created_at)
SELECT ${pad('bc1-', 'i')}, '${T}', ${pad('ba', 'i')}, 'status', '流转状态', '已上架', '出售中', 'bench', '', ${iso(sold)}
FROM ${series(ACCOUNTS)} WHERE ${isSale};
INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source, reason, created_at)
SELECT ${pad('bc2-', 'i')}, '${T}', ${pad('ba', 'i')}, 'status', '流转状态', '出售中', CASE WHEN ${canceled} THEN '已上架' ELSE '已售出' END, 'bench', '',
  ${iso(done)}
FROM ${series(ACCOUNTS)} WHERE ${isSale};
INSERT INTO account_changes (id, tenant_id, account_id, field, label, before_value, after_value, source, reason, created_at)
SELECT ${pad('bc3-', 'i')}, '${T}', ${pad('ba', 'i')}, 'accountStatus', '账号状态', '正常', '作废号', 'bench', '', ${iso(`${acq} + 5 * ${DAY}`)}
FROM ${series(ACCOUNTS)} WHERE ${voided};
${database ? '' : 'COMMIT;'}
ANALYZE;`
  svc.sql(script)
}

function rebuild(svc) {
  const t0 = performance.now()
  const out = execFileSync(
    join(bin, 'orv-service'),
    ['--rebuild-statistics', '--data', svc.data, ...(database ? ['--database', database] : [])],
    {
      encoding: 'utf8',
    },
  )
  console.log(`${out.trim()} in ${((performance.now() - t0) / 1000).toFixed(1)} s`)
}

function rotation(games) {
  const months = { from: ymd(now - 729 * DAY), to: ymd(now) }
  const weeks = { from: ymd(now - 181 * DAY), to: ymd(now) }
  const days = { from: ymd(now - 89 * DAY), to: ymd(now) }
  const month = { from: ymd(now - 29 * DAY), to: ymd(now) }
  const q = (o) => new URLSearchParams(o).toString()
  return [
    `/statistics/report?${q({ ...months, granularity: 'month' })}`,
    ...games.slice(0, 5).map((g) => `/statistics/report?${q({ ...months, granularity: 'month', gameId: g })}`),
    `/statistics/report?${q({ ...weeks, granularity: 'week' })}`,
    `/statistics/report?${q({ ...days, granularity: 'day' })}`,
    ...Array.from({ length: 20 }, (_, p) => `/statistics/report/sales?${q({ ...month, page: String(p + 1) })}`),
  ]
}

async function floorOf(bytes) {
  const port = await freePort()
  const floor = spawn(join(bin, 'orv-bench-floor'), [String(port), String(bytes)], { stdio: 'ignore' })
  try {
    for (let i = 0; i < 50; i++) {
      try {
        await fetch(`http://127.0.0.1:${port}/`)
        break
      } catch {
        await new Promise((r) => setTimeout(r, 50))
      }
    }
    return wrkRun({ url: `http://127.0.0.1:${port}/`, connections: CONNECTIONS, seconds: SECONDS })
  } finally {
    floor.kill()
  }
}

async function timed(session, path) {
  const t0 = performance.now()
  const res = await fetch(session.base + path, { headers: { Cookie: session.cookie } })
  const text = await res.text()
  if (res.status !== 200) throw new Error(`${path}: ${res.status} ${text}`)
  return { ms: performance.now() - t0, bytes: Buffer.byteLength(text) }
}

// The cold pass restarts the service on the same data: without BENCH_DATA they live in a folder
// of this run.
const own = !process.env.BENCH_DATA
if (own) process.env.BENCH_DATA = mkdtempSync(join(tmpdir(), 'orv-bench-stats-'))

// ---- warm
let svc = await startBenchService({ tmpPrefix: 'orv-bench-stats-', state: 'stats.json' })
let password, games
try {
  if (svc.saved) {
    ;({ password, games } = svc.saved)
    console.log(`reusing ${svc.saved.accounts} accounts in ${svc.data}`)
  } else {
    const tenant = await createBenchTenant(svc)
    console.log(`generating ${ACCOUNTS} accounts and ${SALES} sales …`)
    const t0 = performance.now()
    generate(svc, tenant)
    console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
    password = tenant.password
    games = tenant.games
    svc.save({ password, games, accounts: ACCOUNTS })
  }
  rebuild(svc)
  const dealer = await signInDealer(svc, password)
  const paths = rotation(games)
  let bytes = 0
  for (const p of paths) bytes += (await timed(dealer, p)).bytes
  const floor = await floorOf(Math.round(bytes / paths.length))
  const warm = runWrk({
    label: 'statistics rotation',
    origin: svc.origin,
    cookie: dealer.cookie,
    paths,
    connections: CONNECTIONS,
    seconds: SECONDS,
    folder: svc.data,
  })
  const limit = 3 * Math.max(floor.p99, 0.5)
  const ok = warm.p99 <= limit
  if (!ok) status = 1
  console.log(
    `warm rotation (${paths.length} calls, mean answer ${Math.round(bytes / paths.length)} bytes): ${warm.rate.toFixed(0)}/s p99 ${warm.p99.toFixed(2)} ms; ` +
      `floor p99 ${floor.p99.toFixed(2)} ms; target ${limit.toFixed(2)} ms ${ok ? '(ok)' : '(MISSED)'}`,
  )
  const q = new URLSearchParams({ from: ymd(now - 729 * DAY), to: ymd(now) }).toString()
  const exp = await timed(dealer, `/statistics/report/sales/export?${q}`)
  console.log(`two-year sales export: ${(exp.ms / 1000).toFixed(1)} s, ${(exp.bytes / 1e6).toFixed(1)} MB answer`)
} finally {
  await svc.stop()
}

// ---- cold: the same data, the cache off
svc = await startBenchService({ tmpPrefix: 'orv-bench-stats-', state: 'stats.json', args: ['--statistics-cache', 'off'] })
try {
  {
    const dealer = await signInDealer(svc, password)
    let worst = 0
    for (const p of rotation(games)) {
      const { ms } = await timed(dealer, p)
      worst = Math.max(worst, ms)
      if (p.includes('granularity=month') && !p.includes('gameId')) console.log(`cold two-year monthly report: ${ms.toFixed(0)} ms`)
      if (p.includes('granularity=day')) console.log(`cold 90-day daily report: ${ms.toFixed(0)} ms`)
    }
    const ok = worst < 8000
    if (!ok) status = 1
    console.log(`cold calls one at a time: slowest ${worst.toFixed(0)} ms ${ok ? '(ok, under 8 s)' : '(MISSED: over 8 s)'}`)
  }
} finally {
  await svc.stop()
  if (own) rmSync(process.env.BENCH_DATA, { recursive: true, force: true })
}
process.exitCode = status
