// First paint of the workbench in headless Chromium at 1440 × 900: from navigation to "/workbench"
// (signed in) until the six headline cards show values and the 30-day chart reports rendered,
// against a floor page of the same kit pieces fed with the same answer recorded as static data.
// Median of 9 runs each; target: at most 2 × the floor. Also prints the bytes loaded before the
// first paint, and checks that the sign-in page loads no chart library.
//
//   ORV_BENCH_ORIGIN=http://127.0.0.1:8080 ORV_BENCH_USER=boss ORV_BENCH_PASSWORD=… node bench/workbench/first-paint.mjs
//
// The user must hold dashboard.view and account.cost (six cards).
import { createServer } from 'node:http'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync, cpSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join, normalize } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { chromium } from 'playwright-core'

const repo = fileURLToPath(new URL('../..', import.meta.url))
const RUNS = Number(process.env.BENCH_RUNS ?? 9)
const VIEWPORT = { width: 1440, height: 900 }

// Resolves (in the page) at the moment the cards show values and the chart has rendered.
const PAINT_PROBE = `(() => {
  window.__firstPaint = 0
  const done = () => {
    const values = [...document.querySelectorAll('[data-metric] [data-slot="metric-value"]')]
    return values.length === 6 && values.every((v) => v.textContent.trim() !== '') &&
      Boolean(document.querySelector('[data-testid="workbench-trend-chart"] [data-rendered]'))
  }
  const check = () => {
    if (window.__firstPaint || !done()) return
    window.__firstPaint = performance.now()
  }
  new MutationObserver(check).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-rendered'] })
})()`

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' }

function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    let file = normalize(join(root, path))
    if (!file.startsWith(root) || !existsSync(file) || path === '/') file = join(root, 'index.html')
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' })
    res.end(readFileSync(file))
  })
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })))
}

async function buildFloor(answer) {
  const dir = mkdtempSync(join(tmpdir(), 'orv-workbench-floor-'))
  cpSync(join(repo, 'bench', 'workbench', 'floor'), dir, { recursive: true })
  writeFileSync(join(dir, 'answer.json'), JSON.stringify(answer))
  await build({
    root: dir,
    configFile: false,
    logLevel: 'warn',
    plugins: [vue(), tailwindcss()],
    // the floor's own files live outside the repository: its Vue is the interface's
    resolve: { alias: { '@': join(repo, 'ui'), vue: join(repo, 'node_modules', 'vue', 'dist', 'vue.runtime.esm-bundler.js') } },
    build: {
      outDir: join(dir, 'out'),
      emptyOutDir: true,
      // as the interface's own build: the core's and the kit's modules do nothing on import
      rolldownOptions: {
        treeshake: {
          moduleSideEffects: [{ test: /\/ui\/(core|kit)\/[^?]*\.(ts|vue)(\?vue&type=script[^]*)?$/, sideEffects: false }],
          manualPureFunctions: ['wrapPrimitive', 'slotElement', 'passRoot', 'cva'],
        },
      },
    },
  })
  return { dir, out: join(dir, 'out') }
}

async function measure(context, url) {
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.enable')
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
  await page.addInitScript(PAINT_PROBE)
  const loaded = []
  cdp.on('Network.loadingFinished', (e) => loaded.push({ at: e.timestamp, bytes: e.encodedDataLength }))
  let start = 0
  cdp.on('Network.requestWillBeSent', (e) => {
    if (!start && e.type === 'Document') start = e.timestamp
  })
  await page.goto(url)
  await page.waitForFunction(() => window.__firstPaint > 0, null, { timeout: 60_000 })
  const paint = await page.evaluate(() => window.__firstPaint)
  const end = start + paint / 1000
  const bytes = loaded.filter((l) => l.at <= end).reduce((s, l) => s + l.bytes, 0)
  await page.close()
  return { paint, bytes }
}

async function signIn(page, origin, username, password) {
  await page.goto(`${origin}/login`)
  await page.locator('#login-username').waitFor()
  await page.fill('#login-username', username)
  await page.click('#login-password')
  await page.fill('#login-password', password)
  await page.getByRole('button', { name: '登录', exact: true }).click()
  await page.waitForURL((url) => !url.pathname.startsWith('/login'))
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`

export async function firstPaint({ origin, username, password, runs = RUNS }) {
  const browser = await chromium.launch({
    executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'],
  })
  let floor
  let server
  try {
    // The sign-in page carries no chart library.
    const fresh = await browser.newContext({ viewport: VIEWPORT })
    const login = await fresh.newPage()
    const scripts = []
    login.on('request', (r) => r.resourceType() === 'script' && scripts.push(new URL(r.url()).pathname))
    await login.goto(`${origin}/login`)
    await login.locator('#login-username').waitFor()
    await login.waitForLoadState('networkidle')
    const charts = scripts.filter((s) => /echarts/i.test(s))
    console.log(
      charts.length ? `sign-in page loads the chart library: ${charts.join(', ')} (FAIL)` : 'sign-in page loads no chart library (ok)',
    )
    await fresh.close()

    const context = await browser.newContext({ viewport: VIEWPORT })
    const page = await context.newPage()
    await signIn(page, origin, username, password)
    const answer = await page.evaluate(async () => (await fetch('/api/v1/workbench?range=today', { credentials: 'include' })).json())
    await page.close()
    if (!answer.metrics?.grossProfit) throw new Error('the bench user needs dashboard.view and account.cost')

    floor = await buildFloor(answer)
    server = await serve(floor.out)
    const floorContext = await browser.newContext({ viewport: VIEWPORT })
    const app = []
    const base = []
    for (let i = 0; i < runs; i++) {
      app.push(await measure(context, `${origin}/workbench`))
      base.push(await measure(floorContext, server.url))
    }
    const appPaint = median(app.map((r) => r.paint))
    const floorPaint = median(base.map((r) => r.paint))
    const ratio = appPaint / floorPaint
    console.log(`runs: ${runs} (median)`)
    console.log(`workbench first paint ${appPaint.toFixed(0)} ms, ${kb(median(app.map((r) => r.bytes)))} loaded before it`)
    console.log(`floor page  first paint ${floorPaint.toFixed(0)} ms, ${kb(median(base.map((r) => r.bytes)))} loaded before it`)
    console.log(`ratio ${ratio.toFixed(2)}× (target ≤ 2×) ${ratio <= 2 ? '(ok)' : '(over)'}`)
    return { appPaint, floorPaint, ratio, chartsOnSignIn: charts.length }
  } finally {
    server?.server.close()
    if (floor) rmSync(floor.dir, { recursive: true, force: true })
    await browser.close()
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const { ORV_BENCH_ORIGIN: origin, ORV_BENCH_USER: username, ORV_BENCH_PASSWORD: password } = process.env
  if (!origin || !username || !password) {
    console.error('usage: ORV_BENCH_ORIGIN=… ORV_BENCH_USER=… ORV_BENCH_PASSWORD=… node bench/workbench/first-paint.mjs')
    process.exit(2)
  }
  const r = await firstPaint({ origin, username, password })
  if (r.chartsOnSignIn) process.exitCode = 1
}
