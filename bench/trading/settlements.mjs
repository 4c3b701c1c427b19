// Concurrent settlements, nothing lost or doubled: BENCH_ORDERS completed sales orders (2,000 by
// default, generated in the database); BENCH_SETTLEMENTS single-order settlements (10,000) of random
// amounts from 32 connections, each with its own Idempotency-Key; one in ten sent a second time with
// the same key (half while the first is still running, retried until it replays; half after it
// answered, which must replay at once); 500 batch full settlements over overlapping sets of orders
// among them. Afterwards every order is checked: its settlement rows add up to its paid amount and
// to the accepted single amounts plus its full settlements, no key made two rows on one order, a
// batch never settled an order already settled when it ran, and each settle status matches paid
// against payable. Speed: settlements per second at least 1/3 of the raw commit floor
// (orv-bench-commit-floor: the same transaction shape through the service's database layer) in the
// same run, counting every order a call settled or refused (the accepted ones are printed too).
// Any correctness difference fails the benchmark.
import { execFileSync } from 'node:child_process'
import { join } from 'node:path'
import { randomUUID } from 'node:crypto'
import { createBenchTenant, database, root, startBenchService } from '../accounts/support.mjs'

const floorBin = join(root, 'build', 'bin', 'orv-bench-commit-floor')
const ORDERS = Number(process.env.BENCH_ORDERS ?? 2000)
const SETTLEMENTS = Number(process.env.BENCH_SETTLEMENTS ?? 10_000)
const BATCHES = Number(process.env.BENCH_BATCHES ?? 500)
const CONNECTIONS = 32
const PAYABLE = 100_000 // cents per order: 1,000.00

const svc = await startBenchService({ tmpPrefix: 'orv-bench-settle-', state: 'settle.json', reusable: false })
const { base, data, sql } = svc
const query = (q) =>
  (database
    ? execFileSync('psql', [database, '-qAtc', q], { encoding: 'utf8', maxBuffer: 1 << 28 })
    : execFileSync('sqlite3', [join(data, 'orv.db'), q], { encoding: 'utf8', maxBuffer: 1 << 28 })
  ).trim()

async function post(session, path, body, key) {
  const res = await fetch(base + path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Cookie: session.cookie, 'Idempotency-Key': key },
    body: JSON.stringify(body),
  })
  const text = await res.text()
  return {
    status: res.status,
    replayed: res.headers.get('Idempotent-Replayed') === 'true',
    body: text ? JSON.parse(text) : undefined,
    text,
  }
}

const problems = []
const fail = (m) => {
  if (problems.length < 20) console.error(`  ${m}`)
  problems.push(m)
}

try {
  const { dealer, me } = await createBenchTenant(svc, 0)
  const tenant = me.tenantId
  const now = new Date().toISOString()
  const orderIds = Array.from({ length: ORDERS }, (_, i) => `S${String(i).padStart(6, '0')}`)
  const rows = orderIds.map((id, i) => {
    const acc = `BA${String(i).padStart(6, '0')}`
    return [
      `('${acc}', '${tenant}', 'N${String(i).padStart(6, '0')}', ${i + 1}, '${now}', '${now}', 'g', 'l${i}', 'l${i}', '已售出', 50000)`,
      `('${id}', '${tenant}', '${acc}', '已完成', ${PAYABLE}, '待结算', '${now}', '${now}', '${now}', '${now}')`,
    ]
  })
  sql(`BEGIN;
INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, status, cost_cents) VALUES ${rows.map((r) => r[0]).join(',')};
INSERT INTO account_sales (id, tenant_id, account_id, status, sale_cents, settle_status, sold_at, completed_at, created_at, updated_at) VALUES ${rows.map((r) => r[1]).join(',')};
COMMIT;`)

  const floorOut = execFileSync(floorBin, [database || `sqlite:${join(data, 'orv.db')}`, String(SETTLEMENTS), String(CONNECTIONS)], {
    encoding: 'utf8',
  }).trim()
  const [floorTps, floorP99] = floorOut.split(' ').map(Number)
  console.log(`raw commit floor: ${floorTps.toFixed(0)} transactions/s, p99 ${floorP99.toFixed(1)} ms (${CONNECTIONS} connections)`)

  // The work: single settlements with their duplicates, and batches spread among them.
  const jobs = []
  for (let n = 0; n < SETTLEMENTS; n++) {
    const order = orderIds[Math.floor(Math.random() * ORDERS)]
    const cents = 1 + Math.floor(Math.random() * 5000)
    jobs.push({ kind: 'single', order, cents, key: randomUUID(), repeat: n % 10 === 0 ? (n % 20 === 0 ? 'during' : 'after') : '' })
  }
  for (let b = 0; b < BATCHES; b++) {
    const start = Math.floor(Math.random() * ORDERS)
    const ids = Array.from({ length: 20 }, (_, k) => orderIds[(start + k * 3) % ORDERS])
    jobs.splice(Math.floor(Math.random() * jobs.length), 0, { kind: 'batch', ids, key: randomUUID() })
  }
  const accepted = new Map() // order -> accepted single cents
  const singleKeys = new Set()
  const batchKeys = new Map() // key -> { settled ids, failures }
  let settledCount = 0
  let handled = 0 // settlement calls answered per order: single orders and each order of a batch
  const answerOf = (r) => JSON.stringify(r.body)
  // The same key while the first may still run answers 409 until it finished, then replays.
  async function postRetry(body, key) {
    for (let i = 0; i < 500; i++) {
      const r = await post(dealer, '/sales-orders/settle', body, key)
      if (r.status !== 409) return r
      await new Promise((ok) => setTimeout(ok, 5))
    }
    return { status: 409, text: 'never replayed' }
  }
  async function single(job) {
    const body = { ids: [job.order], amount: (job.cents / 100).toFixed(2) }
    let r
    if (job.repeat === 'during') {
      const [x, y] = await Promise.all([postRetry(body, job.key), postRetry(body, job.key)])
      if (x.status !== 200 || y.status !== 200 || answerOf(x) !== answerOf(y) || x.replayed === y.replayed)
        return fail(`concurrent repeat of ${job.key}: ${x.status}/${y.status} ${x.text} ${y.text}`)
      r = x
    } else {
      r = await post(dealer, '/sales-orders/settle', body, job.key)
    }
    if (r.status !== 200) return fail(`single ${job.order}: ${r.status} ${r.text}`)
    handled += 1
    singleKeys.add(job.key)
    if (r.body.settled === 1) {
      accepted.set(job.order, (accepted.get(job.order) ?? 0) + job.cents)
      settledCount += 1
    } else if (r.body.failures[0]?.reason !== '已结清') {
      fail(`single ${job.order} refused: ${r.text}`)
    }
    if (job.repeat === 'after') {
      const d = await post(dealer, '/sales-orders/settle', body, job.key)
      if (d.status !== 200 || !d.replayed || answerOf(d) !== answerOf(r)) fail(`repeat of ${job.key}: ${d.status} replayed=${d.replayed}`)
    }
  }
  async function batch(job) {
    const r = await post(dealer, '/sales-orders/settle', { ids: job.ids }, job.key)
    if (r.status !== 200) return fail(`batch: ${r.status} ${r.text}`)
    const refused = new Set(r.body.failures.map((f) => f.id))
    for (const f of r.body.failures) if (f.reason !== '已结清') fail(`batch refused ${f.id}: ${f.reason}`)
    batchKeys.set(job.key, { settled: job.ids.filter((id) => !refused.has(id)) })
    handled += job.ids.length
    settledCount += r.body.settled
  }
  let next = 0
  const t0 = performance.now()
  await Promise.all(
    Array.from({ length: CONNECTIONS }, async () => {
      while (next < jobs.length) {
        const job = jobs[next++]
        await (job.kind === 'single' ? single(job) : batch(job))
      }
    }),
  )
  const secs = (performance.now() - t0) / 1000
  const rate = handled / secs

  // Checks against the stored rows.
  const stored = new Map(
    query(`SELECT id, paid_cents, settle_status, sale_cents FROM account_sales WHERE tenant_id = '${tenant}'`)
      .split('\n')
      .map((l) => l.split('|'))
      .map(([id, paid, status, sale]) => [id, { paid: Number(paid), status, payable: Number(sale) }]),
  )
  const byOrder = new Map()
  for (const line of query(
    `SELECT order_id, amount_cents, idempotency_ref, at, id FROM settlements WHERE tenant_id = '${tenant}' AND kind = 'sales' ORDER BY order_id, at, id`,
  )
    .split('\n')
    .filter(Boolean)) {
    const [order, cents, key, at] = line.split('|')
    if (!byOrder.has(order)) byOrder.set(order, [])
    byOrder.get(order).push({ cents: Number(cents), key, at })
  }
  for (const id of orderIds) {
    const o = stored.get(id)
    const list = byOrder.get(id) ?? []
    const sum = list.reduce((s, x) => s + x.cents, 0)
    if (sum !== o.paid) fail(`${id}: rows ${sum} ≠ paid ${o.paid}`)
    const keys = new Set()
    let paid = 0
    let singles = 0
    let fulls = 0
    for (const x of list) {
      if (keys.has(x.key)) fail(`${id}: key ${x.key} made two rows`)
      keys.add(x.key)
      if (batchKeys.has(x.key)) {
        if (paid >= o.payable) fail(`${id}: a batch settled it when it was already settled`)
        if (x.cents !== o.payable - paid) fail(`${id}: a batch paid ${x.cents}, not the unsettled ${o.payable - paid}`)
        fulls += x.cents
      } else if (singleKeys.has(x.key)) {
        singles += x.cents
      } else {
        fail(`${id}: a row of an unknown key`)
      }
      paid += x.cents
    }
    if (singles !== (accepted.get(id) ?? 0)) fail(`${id}: single rows ${singles} ≠ accepted ${accepted.get(id) ?? 0}`)
    if (singles + fulls !== o.paid) fail(`${id}: singles and fulls ≠ paid`)
    const expected = o.paid === 0 ? '待结算' : o.paid < o.payable ? '部分结算' : o.paid === o.payable ? '已结算' : '超额结算'
    if ((o.status || '待结算') !== expected) fail(`${id}: status ${o.status}, expected ${expected}`)
  }
  const ratio = rate / floorTps
  const fast = ratio >= 1 / 3
  console.log(
    `settlements: ${handled} orders settled or refused in ${secs.toFixed(1)} s = ${rate.toFixed(0)}/s (${ratio.toFixed(2)} × floor, target ≥ 0.33) ${fast ? '(ok)' : '(under the target)'}; ${settledCount} accepted = ${(settledCount / secs).toFixed(0)}/s`,
  )
  console.log(problems.length ? `correctness: ${problems.length} differences` : 'correctness: every order adds up')
  process.exitCode = fast && !problems.length ? 0 : 1
} finally {
  await svc.stop()
}
