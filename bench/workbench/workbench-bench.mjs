// Workbench benchmark. Data generated in the database: one tenant with BENCH_ACCOUNTS accounts
// (1,000,000) over 50 games, acquired over the last 400 days by 30 employees (5 % without cost,
// 3 % void), BENCH_SALES sales (200,000) completed over the same days on 200 stores (2 %
// cancelled, 1 % with a handled compensation, 2 % with the price awaiting confirmation), a live
// listing per account in stock and BENCH_ACTIVITIES feed entries (200,000).
//   - steady: every call of the rotation (GET /workbench for each range, custom = 365 days, with
//     and without a game; the feed's first page and one 5,000 entries deep; the to-dos) at 16
//     connections after one pass; floor: orv-bench-floor answering the rotation's mean answer
//     size. Target: each call's p99 at most 10 × the floor's (counted as at least 0.5 ms);
//   - printed: each call once cold (the first request after the data was written).
import { spawn } from 'node:child_process'
import { join } from 'node:path'
import { runWrk, wrkRun } from '../support/wrk.mjs'
import { createBenchTenant, database, freePort, root, signInDealer, startBenchService } from '../accounts/support.mjs'

const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const SALES = Math.min(Number(process.env.BENCH_SALES ?? 200_000), Math.floor(ACCOUNTS / 2))
const ACTIVITIES = Number(process.env.BENCH_ACTIVITIES ?? 200_000)
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10)
const bin = process.env.ORV_BIN_DIR ?? join(root, 'build', 'bin')
const DAY = 86_400
const now = Math.floor(Date.now() / 1000)
const start = now - 400 * DAY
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
  const every = Math.floor(ACCOUNTS / SALES)
  const acq = `(${start} + (i * 7919) % ${400 * DAY})`
  const sold = `(${acq} + 3600 + (i * 104729) % ${10 * DAY})`
  const isSale = `(i % ${every} = 0 AND i / ${every} <= ${SALES})`
  const k = `(i / ${every})`
  const canceled = `(${isSale} AND ${k} % 50 = 1)`
  const voided = `(NOT ${isSale} AND i % 33 = 7)`
  const script = `${database ? '' : '.timeout 60000'}
CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${games.map((id, n) => `(${n}, '${id}')`).join(', ')};
${database ? '' : 'BEGIN;'}
INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm,
  status, account_status, cost_cents, selling_cents, stock_since, acquired_at, stocked_at, recovery_employee_id)
SELECT ${pad('wa', 'i')}, '${T}', ${pad('W', 'i')}, i, '${me.actorId}', ${iso(acq)}, ${iso(acq)}, bench_games.id, 'login' || i, 'login' || i,
  CASE WHEN ${isSale} AND NOT ${canceled} THEN '已售出' WHEN i % 3 = 0 THEN '已上架' ELSE '待上架' END,
  CASE WHEN ${voided} THEN '作废号' WHEN i % 41 = 0 THEN '问题号' ELSE '正常' END,
  CASE WHEN i % 20 = 3 THEN NULL ELSE 1000 + (i * 7919) % 90000 END, 5000 + (i * 104729) % 120000, ${acq}, ${iso(acq)}, ${iso(acq)},
  'we-' || (i % 30)
FROM ${series(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${games.length};
INSERT INTO account_sales (id, tenant_id, account_id, store_id, channel_id, status, sale_cents, price_status, order_no, platform_fee_cents,
  insured, insurance_payer, insurance_fee_cents, operator_id, sold_at, completed_at, canceled_at, created_at, updated_at)
SELECT ${pad('ws', 'i')}, '${T}', ${pad('wa', 'i')}, 'store-' || (i % 200), 'pangxie',
  CASE WHEN ${canceled} THEN '已取消' ELSE '已完成' END, 2000 + (i * 15485863) % 150000,
  CASE WHEN ${k} % 50 = 3 THEN '待确认' ELSE '' END, 'NO' || i, (i * 13) % 2000,
  CASE WHEN i % 9 = 0 THEN 1 ELSE 0 END, CASE WHEN i % 18 = 0 THEN '卖家' ELSE '' END, CASE WHEN i % 9 = 0 THEN 500 ELSE NULL END,
  'we-' || (i % 30), ${iso(sold)}, CASE WHEN ${canceled} THEN NULL ELSE ${iso(sold)} END, CASE WHEN ${canceled} THEN ${iso(sold)} ELSE NULL END,
  ${iso(sold)}, ${iso(sold)}
FROM ${series(ACCOUNTS)} WHERE ${isSale};
INSERT INTO after_sale_orders (id, tenant_id, account_id, type, status, sale_id, plan, compensation_cents, created_at, handled_at, updated_at)
SELECT ${pad('wo', 'i')}, '${T}', ${pad('wa', 'i')}, '销售售后', '已处理', ${pad('ws', 'i')}, '部分赔偿', 800, ${iso(`${sold} + 7200`)},
  ${iso(`${sold} + 7200`)}, ${iso(`${sold} + 7200`)}
FROM ${series(ACCOUNTS)} WHERE ${isSale} AND ${k} % 100 = 5;
INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_id, kind, external_id, state, review_result, created_at, updated_at)
SELECT ${pad('wl', 'i')}, '${T}', ${pad('wa', 'i')}, 'pangxie', '螃蟹', 'store-' || (i % 200), 'store', 'P' || i, '上架中', '审核通过',
  ${iso(acq)}, ${iso(acq)}
FROM ${series(ACCOUNTS)} WHERE i % 3 = 0 AND NOT ${isSale} AND NOT ${voided};
INSERT INTO activity_events (id, tenant_id, kind, at, actor_id, system, account_id, account_number, game_name, store_name, count, detail, created_at)
SELECT ${pad('wv', 'i')}, '${T}', 'stock', ${iso(`${now} - ${180 * DAY} + i * ${Math.floor((180 * DAY) / Math.max(ACTIVITIES, 1))}`)},
  '${me.actorId}', 0, ${pad('wa', 'i')}, ${pad('W', 'i')}, '游戏', '', NULL, '', ${iso(now)}
FROM ${series(ACTIVITIES)};
${database ? '' : 'COMMIT;'}
ANALYZE;`
  svc.sql(script)
}

function rotation(games) {
  const q = (o) => new URLSearchParams(o).toString()
  const ranges = ['today', 'last7', 'month', 'last30'].map((range) => ({ range }))
  ranges.push({ range: 'custom', from: ymd(now - 364 * DAY), to: ymd(now) })
  return [
    ...ranges.map((r) => `/workbench?${q(r)}`),
    ...ranges.map((r) => `/workbench?${q({ ...r, gameId: games[0] })}`),
    '/workbench/activities',
    '/workbench/todos',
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
  return { ms: performance.now() - t0, bytes: Buffer.byteLength(text), body: text }
}

const svc = await startBenchService({ tmpPrefix: 'orv-bench-workbench-', state: 'workbench.json' })
try {
  let password, games
  if (svc.saved) {
    ;({ password, games } = svc.saved)
    console.log(`reusing ${svc.saved.accounts} accounts in ${svc.data}`)
  } else {
    const tenant = await createBenchTenant(svc)
    console.log(`generating ${ACCOUNTS} accounts, ${SALES} sales and ${ACTIVITIES} feed entries …`)
    const t0 = performance.now()
    generate(svc, tenant)
    console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
    password = tenant.password
    games = tenant.games
    svc.save({ password, games, accounts: ACCOUNTS })
  }
  const dealer = await signInDealer(svc, password)
  const paths = rotation(games)
  // A page 5,000 entries deep: follow the cursors once.
  let cursor = ''
  for (let n = 0; n < 250; n++) {
    const page = JSON.parse((await timed(dealer, `/workbench/activities${cursor ? `?cursor=${cursor}` : ''}`)).body)
    if (!page.nextCursor) break
    cursor = page.nextCursor
  }
  if (cursor) paths.push(`/workbench/activities?cursor=${cursor}`)
  let bytes = 0
  for (const p of paths) {
    const { ms, bytes: b } = await timed(dealer, p)
    bytes += b
    console.log(`  cold ${p}: ${ms.toFixed(0)} ms`)
  }
  const floor = await floorOf(Math.round(bytes / paths.length))
  const limit = 10 * Math.max(floor.p99, 0.5)
  console.log(`floor (${Math.round(bytes / paths.length)} bytes): p99 ${floor.p99.toFixed(2)} ms; target per call ${limit.toFixed(2)} ms`)
  for (const p of paths) {
    const r = runWrk({
      label: p,
      origin: svc.origin,
      cookie: dealer.cookie,
      paths: [p],
      connections: CONNECTIONS,
      seconds: SECONDS,
      folder: svc.data,
    })
    const ok = r.p99 <= limit
    if (!ok) status = 1
    console.log(`  ${p}: ${r.rate.toFixed(0)}/s p99 ${r.p99.toFixed(2)} ms ${ok ? '(ok)' : '(MISSED)'}`)
  }
} finally {
  await svc.stop()
}
process.exitCode = status
