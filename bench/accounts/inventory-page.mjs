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
import { cpSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { chromium } from 'playwright-core'
import { createBenchTenant, database, generator, root, signInDealer, startBenchService } from './support.mjs'

const dist = join(root, 'dist')
const ACCOUNTS = Number(process.env.BENCH_ACCOUNTS ?? 1_000_000)
const TAGS = 10
const RUNS = 9

if (!existsSync(join(dist, 'index.html'))) {
  console.error('dist/ is missing: run `npx vite build` first')
  process.exit(1)
}

// The interface's folder plus the floor page.
const ui = mkdtempSync(join(tmpdir(), 'orv-bench-ui-'))
cpSync(dist, ui, { recursive: true })
writeFileSync(join(ui, 'floor.html'), readFileSync(join(import.meta.dirname, 'inventory-floor.html')))

// Its own sub-folder of BENCH_DATA: the list benchmark keeps another tenant in the folder itself.
const svc = await startBenchService({ tmpPrefix: 'orv-bench-inventory-', state: 'inventory.json', sub: 'inventory-page', args: ['--ui', ui] })
const { origin, data } = svc

async function generate() {
  const tenant = await createBenchTenant(svc)
  const { games, me, dealer } = tenant
  for (let t = 0; t < TAGS; t++) await dealer.call('POST', '/dictionary-items', { id: `dt${t}`, label: `分发${t}`, type: 'distribution_tag', enabled: true })

  console.log(`generating ${ACCOUNTS} accounts …`)
  const t0 = performance.now()
  const g = generator()
  const columns =
    'id, tenant_id, number, number_seq, created_by, created_at, updated_at, game_id, login_account, login_norm, status, account_status, selling_cents, cost_cents, stock_since, acquired_at, stocked_at, distribution_tag_id, notes'
  const listings = 'id, tenant_id, account_id, channel_id, channel_name, store_name, external_code, external_id, state, created_at'
  svc.sql(`${g.games(games)}
${g.transaction(`INSERT INTO game_accounts (${columns})
SELECT ${g.pad('bench', 8)}, '${me.tenantId}', ${g.pad('B', 7)}, i, '${me.actorId}', t, t, bench_games.id, 'login' || i, 'login' || i,
  CASE WHEN i % 10 = 0 THEN '已售出' WHEN i % 3 = 0 THEN '已上架' ELSE '待上架' END, '正常', (i * 7919) % 100000, (i * 104729) % 80000, 1767225600 + i, t, t,
  'dt' || (i % ${TAGS}), CASE WHEN i % 4 = 0 THEN '老客户回收' ELSE '' END
FROM ${g.rows(ACCOUNTS)} JOIN bench_games ON bench_games.k = s.i % ${games.length};
INSERT INTO account_listings (${listings})
SELECT ${g.pad('bl', 8)}, '${me.tenantId}', ${g.pad('bench', 8)}, 'bench', '基准平台', '基准店铺', 'C' || i, 'E' || i, '审核通过', t
FROM ${g.rows(ACCOUNTS, 5)};`)}`)
  console.log(`generated in ${((performance.now() - t0) / 1000).toFixed(1)} s (${database ? 'PostgreSQL' : 'SQLite'})`)
  return tenant
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

let browser
try {
  let dealer, me
  if (svc.saved) {
    dealer = await signInDealer(svc, svc.saved.password)
    me = await dealer.call('GET', '/auth/me')
    console.log(`reusing ${svc.saved.accounts} accounts in ${data}`)
  } else {
    const tenant = await generate()
    ;({ dealer, me } = tenant)
    svc.save({ password: tenant.password, accounts: ACCOUNTS })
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
  await svc.stop()
  rmSync(ui, { recursive: true, force: true })
}
