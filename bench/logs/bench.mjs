// The operation-log page at scale, against orv-bench-floor (a bare server answering a body of the
// same size) measured right before each call in the same run:
//   BENCH_ROWS rows (default 10,000,000) generated in the database over 365 business days, 200
//   tenants, 4,000 operators, both sources, then the day counts rolled up; at 16 connections
//   (a) no filter, (b) tenantId and the last 7 days, (c) the same filter's pages 1 to 50 in
//   rotation, (d) operatorId and the last 30 days: p99 <= 3 × the floor's p99 each.
// Reported without a target: the throughput share, a keyword alone over the whole table and a
// jump to page 10,000 (one call each).
// Recording overhead: PATCH /dictionary-items/{id} (a label change) at 16 connections, once with
// the operation log and once on a second instance of the same binary on the same data started
// with ORV_BENCH_SKIP_OPLOG=1, alternated twice: throughput with the log >= 0.9 × without it,
// p99 <= 1.25 ×.
import { execFileSync, spawn } from 'node:child_process'
import { writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { Session, database, freePort, root, startBenchService } from '../accounts/support.mjs'
import { runWrk, wrkRun } from '../support/wrk.mjs'

const bin = process.env.ORV_BIN_DIR ?? join(root, 'build', 'bin')
const SECONDS = Number(process.env.BENCH_SECONDS ?? 5)
const ROWS = Number(process.env.BENCH_ROWS ?? 10_000_000)
const DAY = 86_400_000
const SHANGHAI = 8 * 3_600_000

const svc = await startBenchService({ tmpPrefix: 'orv-bench-logs-', state: 'logs.json', sub: 'logs' })
const { base, data } = svc
let status = 0

function sql(text) {
  return database
    ? execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-qAtc', text], { encoding: 'utf8' })
    : execFileSync('sqlite3', ['-cmd', '.timeout 60000', join(data, 'orv.db'), text], { encoding: 'utf8' })
}

// 365 business days ending with yesterday's.
const todayStart = Math.floor((Date.now() + SHANGHAI) / DAY) * DAY - SHANGHAI
const first = todayStart - 365 * DAY
const iso = (ms) => new Date(ms).toISOString()

function seed() {
  const chunk = 1_000_000
  for (let from = 0; from < ROWS; from += chunk) {
    const n = Math.min(chunk, ROWS - from)
    const step = (365 * DAY) / ROWS
    // row i: evenly spread over the 365 days; every fifth a platform operation
    const at = database
      ? `to_char(to_timestamp((${first} + CAST(${from} + i AS BIGINT) * ${step}) / 1000.0) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')`
      : `strftime('%Y-%m-%dT%H:%M:%fZ', (${first} + CAST(${from} + i AS BIGINT) * ${step}) / 1000.0, 'unixepoch')`
    const series = database
      ? `generate_series(1, ${n}) AS s(i)`
      : `(WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < ${n}) SELECT i FROM s) s`
    const k = `CAST(${from} + i AS BIGINT)`
    sql(
      `INSERT INTO operation_logs (id, source, tenant_id, operator_id, operator_name, action, result, ip, created_at) ` +
        `SELECT 'bl' || CAST(${k} AS TEXT), CASE WHEN ${k} % 5 = 0 THEN 'platform' ELSE 'tenant' END, ` +
        `CASE WHEN ${k} % 5 = 0 THEN '' ELSE 'bt-' || CAST(${k} % 200 AS TEXT) END, 'bo-' || CAST(${k} % 4000 AS TEXT), '员工', ` +
        `'编辑账号 ' || CAST(${k} AS TEXT), 'success', '', ${at} FROM ${series}`,
    )
    process.stdout.write(`  ${from + n} rows\r`)
  }
  console.log()
}

// Runs every job once (the day counts) and waits until the rollup reached yesterday.
async function rollUp() {
  const yesterday = new Date(todayStart - DAY + SHANGHAI).toISOString().slice(0, 10)
  for (let i = 0; i < 600; i++) {
    process.kill(svc.pid, 'SIGUSR1')
    await new Promise((r) => setTimeout(r, 1000))
    const day = sql("SELECT value FROM settings WHERE key = 'operation_log_rollup_day'").trim()
    if (day >= yesterday) return
  }
  throw new Error('the day counts were not rolled up')
}

async function floorOf(bytes) {
  const floorPort = await freePort()
  const floor = spawn(join(bin, 'orv-bench-floor'), [String(floorPort), String(bytes)], { stdio: 'ignore' })
  try {
    for (let i = 0; i < 50; i++) {
      try {
        await fetch(`http://127.0.0.1:${floorPort}/`)
        break
      } catch {
        await new Promise((r) => setTimeout(r, 50))
      }
    }
    return wrkRun({ url: `http://127.0.0.1:${floorPort}/`, connections: 16, seconds: SECONDS })
  } finally {
    floor.kill()
  }
}

async function timed(session, path) {
  const t = performance.now()
  const body = await session.call('GET', path)
  return { ms: performance.now() - t, body }
}

async function main() {
  const operator = new Session(base)
  let password = svc.saved?.password
  if (!password) {
    await operator.encrypted('/auth/login', { ...svc.admin, rememberAccount: false, client: 'web' })
    password = randomBytes(8).toString('hex')
    await operator.encrypted('/auth/change-initial-credentials', { username: 'benchLogs', password })
    console.log(`seeding ${ROWS.toLocaleString('en')} operation-log rows …`)
    const t = performance.now()
    seed()
    console.log(`  ${((performance.now() - t) / 1000).toFixed(0)} s`)
    svc.save({ password })
  }
  await operator.encrypted('/auth/login', { username: 'benchLogs', password, rememberAccount: false, client: 'web' })
  let t = performance.now()
  await rollUp()
  console.log(`day counts rolled up in ${((performance.now() - t) / 1000).toFixed(0)} s`)
  // the planner's statistics, as a database that grew to this size would have them
  sql('ANALYZE')

  const week = iso(todayStart - 7 * DAY)
  const month = iso(todayStart - 30 * DAY)
  const cases = [
    ['(a) no filter', ['/system-logs/operations']],
    ['(b) tenant, last 7 days', [`/system-logs/operations?tenantId=bt-7&from=${week}`]],
    [
      '(c) tenant, last 7 days, pages 1-50',
      Array.from({ length: 50 }, (_, i) => `/system-logs/operations?tenantId=bt-7&from=${week}&page=${i + 1}`),
    ],
    ['(d) operator, last 30 days', [`/system-logs/operations?operatorId=bo-42&from=${month}`]],
  ]
  for (const [label, paths] of cases) {
    const { body } = await timed(operator, paths[0])
    const single = []
    for (let i = 0; i < 5; i++) single.push((await timed(operator, paths[0])).ms.toFixed(1))
    console.log(`${label}: one call at a time ${single.join(', ')} ms`)
    const bytes = Buffer.byteLength(JSON.stringify(body))
    const floor = await floorOf(bytes)
    // wrk rotates the paths (one path: the same call again and again)
    const rotated = runWrk({ origin: svc.origin, cookie: operator.cookie, paths, connections: 16, seconds: SECONDS, folder: data, label })
    const ok = rotated.p99 <= 3 * floor.p99
    if (!ok) status = 1
    console.log(
      `${label} (total ${body.total}, ${bytes} bytes): ${rotated.rate.toFixed(0)}/s p99 ${rotated.p99.toFixed(2)} ms; floor ${floor.rate.toFixed(0)}/s ` +
        `p99 ${floor.p99.toFixed(2)} ms; ${((100 * rotated.rate) / floor.rate).toFixed(0)} % of the throughput, ${(rotated.p99 / floor.p99).toFixed(2)} × the p99 ${ok ? '(ok)' : '(over target)'}`,
    )
  }
  const keyword = await timed(operator, `/system-logs/operations?keyword=${encodeURIComponent('编辑账号 12345')}`)
  console.log(`keyword alone over the whole table: ${keyword.ms.toFixed(0)} ms (total ${keyword.body.total})`)
  const jump = await timed(operator, '/system-logs/operations?pageSize=20&page=10000')
  console.log(`jump to page 10,000: ${jump.ms.toFixed(0)} ms`)
  t = performance.now()
  sql(`SELECT COUNT(*) FROM operation_logs WHERE action LIKE '%编辑账号 12345%'`)
  console.log(`the keyword's statement run directly: ${(performance.now() - t).toFixed(0)} ms (with the client's start)`)

  await recordingOverhead(operator)
}

// PATCH load with a new label on every request (an unchanged label writes no operation-log row).
function patchLoad(origin, cookie, path) {
  const script = join(data, 'patch.lua')
  writeFileSync(
    script,
    `local i = 0\nrequest = function()\n  i = i + 1\n  return wrk.format("PATCH", ${JSON.stringify('/api/v1' + path)}, ` +
      `{["Content-Type"] = "application/json", ["Cookie"] = ${JSON.stringify(cookie)}}, '{"label":"基准' .. i .. '"}')\nend\n`,
  )
  const out = execFileSync('wrk', ['-t', '2', '-c', '16', '-d', `${SECONDS}s`, '--latency', '-s', script, origin + '/'], {
    encoding: 'utf8',
  })
  if (/Non-2xx/.test(out)) throw new Error(`PATCH ${path}: error answers under load\n${out}`)
  const ms = (text) => {
    const m = /^([\d.]+)(us|ms|s)$/.exec(text ?? '')
    return m ? Number(m[1]) * (m[2] === 'us' ? 0.001 : m[2] === 's' ? 1000 : 1) : NaN
  }
  return { rate: Number(/Requests\/sec:\s+([\d.]+)/.exec(out)?.[1] ?? 0), p99: ms(/\s99%\s+(\S+)/.exec(out)?.[1]) }
}

async function recordingOverhead(operator) {
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  const user = `benchlog${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  const dealer = new Session(base)
  await dealer.encrypted('/public/register', {
    companyName: '日志基准',
    contactName: '张三',
    phone: '13800138000',
    username: user,
    password,
  })
  await dealer.encrypted('/auth/login', { username: user, password, rememberAccount: false, client: 'web' })
  await dealer.call('POST', '/dictionary-items', { id: 'bench-label', label: '基准', type: 'guarantee' })
  // the same binary on the same data, without the operation log
  const port = await freePort()
  const other = spawn(
    join(bin, 'orv-service'),
    ['--listen', `127.0.0.1:${port}`, '--data', data, '--phone-listen', 'off', ...(database ? ['--database', database] : [])],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ORV_BENCH_SKIP_OPLOG: '1' } },
  )
  let log = ''
  other.stdout.on('data', (d) => (log += d))
  other.stderr.on('data', (d) => (log += d))
  try {
    for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
    if (!log.includes('listening on')) throw new Error(`the second instance did not start:\n${log}`)
    const skipping = new Session(`http://127.0.0.1:${port}/api/v1`)
    await skipping.encrypted('/auth/login', { username: user, password, rememberAccount: false, client: 'web' })
    const path = '/dictionary-items/bench-label'
    const withLog = [],
      without = []
    for (let round = 0; round < 2; round++) {
      withLog.push(patchLoad(svc.origin, dealer.cookie, path))
      without.push(patchLoad(`http://127.0.0.1:${port}`, skipping.cookie, path))
    }
    const mean = (runs, k) => runs.reduce((a, r) => a + r[k], 0) / runs.length
    const rate = mean(withLog, 'rate') / mean(without, 'rate')
    const p99 = mean(withLog, 'p99') / mean(without, 'p99')
    const ok = rate >= 0.9 && p99 <= 1.25
    if (!ok) status = 1
    console.log(
      `PATCH ${path} with the operation log: ${mean(withLog, 'rate').toFixed(0)}/s p99 ${mean(withLog, 'p99').toFixed(2)} ms; without: ` +
        `${mean(without, 'rate').toFixed(0)}/s p99 ${mean(without, 'p99').toFixed(2)} ms; ${rate.toFixed(2)} × the throughput, ${p99.toFixed(2)} × the p99 ${ok ? '(ok)' : '(over target)'}`,
    )
  } finally {
    other.kill('SIGTERM')
    await new Promise((r) => other.once('exit', r))
  }
}

try {
  await main()
} catch (e) {
  console.error(e)
  status = 1
} finally {
  await svc.stop()
}
process.exitCode = status
