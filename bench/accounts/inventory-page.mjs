// The inventory page in headless Chromium at 1440 × 900 on a tenant with 1,000,000 accounts:
// from the start of the navigation to "/accounts" until the frame that paints the table's 100th
// row (the user's page size set to 100), median of 9 runs after one warm-up. Floor, in the same
// run against the same service: a plain page served from the interface's folder that asks the
// same list address with the same cookie and paints the same 100 rows as a plain <table> of texts.
// Target: at most 4 × the floor. Also printed: the first run (totals not yet kept) and the time
// from the list answer to the painted rows.
// BENCH_DATA=<folder> keeps the generated data (SQLite) and reuses it; BENCH_DATABASE runs on
// PostgreSQL; BENCH_ACCOUNTS changes the size. BENCH_DEBUG=1 prints each run's service calls (=all: every resource),
// BENCH_PROFILE=1 the functions that took the most time in one page load.
import { spawn } from 'node:child_process'
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { chromium } from 'playwright-core'
import { Session, sqlRunner } from './support.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const dist = join(root, 'dist')
const database = process.env.BENCH_DATABASE ?? ''
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const GAMES = 50
const TAGS = 10
const RUNS = 9

if (!existsSync(join(dist, 'index.html'))) {
  console.error('dist/ is missing: run `npx vite build` first')
  process.exit(1)
}

const port = await new Promise((ok) => {
  const s = createServer()
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port
    s.close(() => ok(p))
  })
})
// Its own sub-folder of BENCH_DATA: the list benchmark keeps another tenant in the folder itself.
const keep = process.env.BENCH_DATA ? join(process.env.BENCH_DATA, 'inventory-page') : ''
if (keep) mkdirSync(keep, { recursive: true })
const data = keep || mkdtempSync(join(tmpdir(), 'orv-bench-inventory-'))
const saved = keep && existsSync(join(keep, 'inventory.json')) ? JSON.parse(readFileSync(join(keep, 'inventory.json'), 'utf8')) : null
const admin = saved?.admin ?? { username: 'operator', password: randomBytes(8).toString('hex') }

// The interface's folder plus the floor page.
const ui = mkdtempSync(join(tmpdir(), 'orv-bench-ui-'))
cpSync(dist, ui, { recursive: true })
writeFileSync(join(ui, 'floor.html'), readFileSync(join(import.meta.dirname, 'inventory-floor.html')))

const child = spawn(
  bin,
  ['--listen', `127.0.0.1:${port}`, '--data', data, '--ui', ui, '--admin-username', admin.username, '--admin-password', admin.password,
    '--phone-listen', 'off', '--registration-limit', '1000', ...(database ? ['--database', database] : [])],
  { stdio: ['ignore', 'pipe', 'pipe'] },
)
let log = ''
child.stdout.on('data', (d) => (log += d))
child.stderr.on('data', (d) => (log += d))
const origin = `http://127.0.0.1:${port}`
const base = `${origin}/api/v1`

const sql = sqlRunner(database, data)

async function generate(dealer, password) {
  const operator = new Session(base)
  await operator.encrypted('/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  await operator.encrypted('/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })
  const games = []
  for (let g = 0; g < GAMES; g++) {
    const game = await operator.call('POST', '/games', {
      name: `基准游戏${g}`, code: '', enabled: true, vendor: '厂商', iconUrl: '', coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    })
    games.push(game.id)
  }
  const profile = await operator.call('GET', '/saas/platform-profile')
  await operator.call('PUT', '/saas/platform-profile', { ...profile, name: profile.name || '平台', registrationOpen: true })
  await dealer.encrypted('/public/register', { companyName: '基准公司', contactName: '张三', phone: '13800138000', username: 'benchdealer', password })
  await dealer.encrypted('/auth/login', { username: 'benchdealer', password, rememberAccount: false, client: 'web' })
  const me = await dealer.call('GET', '/auth/me')
  for (let t = 0; t < TAGS; t++) await dealer.call('POST', '/dictionary-items', { id: `dt${t}`, label: `分发${t}`, type: 'distribution_tag', enabled: true })

  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const gameRows = games.map((id, k) => `(${k}, '${id}')`).join(', ')
  const columns =
    'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, account_status, selling_cents, cost_cents, stock_since, acquired_at, stocked_at, distribution_tag_id, notes'
  const listings = 'id, tenant_id, account_id, channel_id, channel_name, store_name, external_code, external_id, state, created_at'
  if (database) {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
INSERT INTO game_accounts (${columns})
SELECT 'bench' || lpad(i::text, 8, '0'), '${me.tenantId}', 'B' || lpad(i::text, 7, '0'), i, '${me.actorId}', t, t, g.id, 'login' || i, 'login' || i,
  CASE WHEN i % 10 = 0 THEN '已售出' WHEN i % 3 = 0 THEN '已上架' ELSE '待上架' END, '正常', (i * 7919) % 100000, (i * 104729) % 80000, 1767225600 + i, t, t,
  'dt' || (i % ${TAGS}), CASE WHEN i % 4 = 0 THEN '老客户回收' ELSE '' END
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(1::bigint, ${ACCOUNTS}) AS i) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
INSERT INTO account_listings (${listings})
SELECT 'bl' || lpad(i::text, 8, '0'), '${me.tenantId}', 'bench' || lpad(i::text, 8, '0'), 'bench', '基准平台', '基准店铺', 'C' || i, 'E' || i, '审核通过', t
FROM (SELECT i, to_char(to_timestamp(1767225600 + i) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS".000Z"') AS t FROM generate_series(1::bigint, ${ACCOUNTS}) AS i WHERE i % 5 = 0) s;
ANALYZE;`)
  } else {
    sql(`CREATE TEMP TABLE bench_games (k INTEGER, id TEXT); INSERT INTO bench_games VALUES ${gameRows};
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${ACCOUNTS})
INSERT INTO game_accounts (${columns})
SELECT printf('bench%08d', i), '${me.tenantId}', printf('B%07d', i), i, '${me.actorId}', t, t, g.id, 'login' || i, 'login' || i,
  CASE WHEN i % 10 = 0 THEN '已售出' WHEN i % 3 = 0 THEN '已上架' ELSE '待上架' END, '正常', (i * 7919) % 100000, (i * 104729) % 80000, 1767225600 + i, t, t,
  'dt' || (i % ${TAGS}), CASE WHEN i % 4 = 0 THEN '老客户回收' ELSE '' END
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s
JOIN bench_games g ON g.k = s.i % ${GAMES};
WITH RECURSIVE n(i) AS (SELECT 5 UNION ALL SELECT i + 5 FROM n WHERE i + 5 <= ${ACCOUNTS})
INSERT INTO account_listings (${listings})
SELECT printf('bl%08d', i), '${me.tenantId}', printf('bench%08d', i), 'bench', '基准平台', '基准店铺', 'C' || i, 'E' || i, '审核通过', t
FROM (SELECT i, strftime('%Y-%m-%dT%H:%M:%S.000Z', 1767225600 + i, 'unixepoch') AS t FROM n) s;
COMMIT;
ANALYZE;`)
  }
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return me
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

let browser
try {
  for (let i = 0; i < 400 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  const dealer = new Session(base)
  let me
  if (saved) {
    await dealer.encrypted('/auth/login', { username: 'benchdealer', password: saved.password, rememberAccount: false, client: 'web' })
    me = await dealer.call('GET', '/auth/me')
    console.log(`reusing ${saved.accounts} accounts in ${data}`)
  } else {
    const password = `Pw-${randomBytes(8).toString('hex')}`
    me = await generate(dealer, password)
    if (keep) writeFileSync(join(keep, 'inventory.json'), JSON.stringify({ admin, password, accounts: ACCOUNTS }))
  }

  browser = await chromium.launch({ executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] })
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } })
  const [name, value] = dealer.cookie.split(';')[0].split('=')
  await context.addCookies([{ name, value, url: origin }])
  const sizeKey = `inventory-page-size:${me.actorId || me.username}:manage`
  await context.addInitScript((key) => {
    localStorage.setItem(key, '100')
    // Records the frame that paints the table's 100th row, and when the list answer arrived.
    const seen = () => document.querySelectorAll('table[aria-label="账号数据"] tbody tr[data-depth], table#floor tbody tr').length >= 100
    const observer = new MutationObserver(() => {
      if (window.__painted || !seen()) return
      observer.disconnect()
      requestAnimationFrame(() => requestAnimationFrame((t) => (window.__painted = t)))
    })
    observer.observe(document, { childList: true, subtree: true })
    const fetchList = (url) => typeof url === 'string' && url.includes('/game-accounts?')
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) if (fetchList(e.name) && !window.__answered) window.__answered = e.responseEnd
    }).observe({ type: 'resource', buffered: true })
  }, sizeKey)

  async function once(path) {
    const page = await context.newPage()
    await page.goto(origin + path)
    await page.waitForFunction(() => window.__painted, null, { timeout: 60_000 })
    const r = await page.evaluate(() => ({ painted: window.__painted, answered: window.__answered ?? 0 }))
    if (process.env.BENCH_DEBUG)
      console.log(
        path,
        r,
        await page.evaluate((all) =>
          performance
            .getEntriesByType('resource')
            .filter((e) => all || e.name.includes('/api/'))
            .map((e) => `${e.name.replace(location.origin, '')} ${e.startTime.toFixed(0)}→${e.responseEnd.toFixed(0)}`),
        process.env.BENCH_DEBUG === 'all'),
      )
    await page.close()
    return r
  }
  async function series(path) {
    const runs = []
    for (let i = 0; i < RUNS; i++) runs.push(await once(path))
    return { paint: median(runs.map((r) => r.painted)), afterAnswer: median(runs.map((r) => r.painted - r.answered)) }
  }

  if (process.env.BENCH_PROFILE) {
    const page = await context.newPage()
    const cdp = await context.newCDPSession(page)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
    await page.goto(origin + '/accounts')
    await page.waitForFunction(() => window.__painted, null, { timeout: 60_000 })
    const { profile } = await cdp.send('Profiler.stop')
    const self = new Map()
    const dt = profile.timeDeltas ?? []
    const byId = new Map(profile.nodes.map((n) => [n.id, n]))
    profile.samples.forEach((id, i) => {
      const f = byId.get(id).callFrame
      const key = `${f.functionName || '(anon)'} ${f.url.split('/').pop()}:${f.lineNumber}`
      self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000)
    })
    for (const [k, ms] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 30)) console.log(ms.toFixed(0).padStart(6), k)
    await page.close()
  }
  const first = await once('/accounts')
  console.log(`first run (totals not kept yet): ${first.painted.toFixed(0)} ms`)
  await once('/floor.html')
  const page = await series('/accounts')
  const floor = await series('/floor.html')
  const ratio = page.paint / floor.paint
  console.log(`inventory page, 100 rows painted: median ${page.paint.toFixed(0)} ms (list answer → rows ${page.afterAnswer.toFixed(0)} ms)`)
  console.log(`floor (plain table of the same rows): median ${floor.paint.toFixed(0)} ms (list answer → rows ${floor.afterAnswer.toFixed(0)} ms)`)
  console.log(`ratio ${ratio.toFixed(2)} × (target at most 4 ×)`)
  process.exitCode = ratio <= 4 ? 0 : 1
} finally {
  await browser?.close()
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  rmSync(ui, { recursive: true, force: true })
  if (!keep) rmSync(data, { recursive: true, force: true })
}
