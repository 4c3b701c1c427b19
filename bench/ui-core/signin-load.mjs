// What the sign-in page costs before it can be used, next to the floor of a blank Vite + Vue page:
// the JavaScript and CSS it loads before the form is painted (bytes after gzip), and the time from
// navigation to the first paint of the form, in headless Chromium. Also lists every script loaded,
// so that a business area pulled into the sign-in page shows up, checks that the painted form is the
// one the app then works with, and tells when the app has taken it over.
import { createServer } from 'node:http'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { extname, join, normalize, resolve } from 'node:path'
import { tmpdir } from 'node:os'
import { gzipSync } from 'node:zlib'
import { chromium } from 'playwright-core'
import { build } from 'vite'

const repo = resolve(import.meta.dirname, '..', '..')
const RUNS = Number(process.env.BENCH_RUNS ?? 9)

// The interface is built afresh into a folder of its own, so a concurrent build of dist/ cannot interfere.
// Also records, per output file, how many bytes of each business area (ui/<area>/ other than the
// core, the kit and the shell) it carries. An area's views.ts is its page registration, which
// the core reads at start-up by design; it is counted apart from the area's code.
const areaBytes = new Map()
async function buildApp() {
  const out = mkdtempSync(join(tmpdir(), 'orv-signin-'))
  const uiRoot = join(repo, 'ui') + '/'
  await build({
    configFile: join(repo, 'vite.config.ts'),
    logLevel: 'warn',
    build: { outDir: out, emptyOutDir: true },
    plugins: [
      {
        name: 'area-bytes',
        generateBundle(_options, bundle) {
          for (const chunk of Object.values(bundle)) {
            if (chunk.type !== 'chunk') continue
            const areas = {}
            for (const [id, info] of Object.entries(chunk.modules)) {
              if (!id.startsWith(uiRoot)) continue
              const area = id.slice(uiRoot.length).split('/')[0]
              const rest = id.slice(uiRoot.length)
              if (!rest.includes('/') || ['core', 'kit', 'shell'].includes(area)) continue
              const key = rest === `${area}/views.ts` ? `${area} views.ts` : area
              areas[key] = (areas[key] ?? 0) + info.renderedLength
            }
            areaBytes.set('/' + chunk.fileName, areas)
          }
        },
      },
    ],
  })
  return out
}

async function buildFloor() {
  const dir = mkdtempSync(join(tmpdir(), 'orv-floor-'))
  writeFileSync(
    join(dir, 'index.html'),
    '<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>floor</title></head>' +
      '<body><div id="app"></div><script type="module" src="/main.js"></script></body></html>',
  )
  writeFileSync(
    join(dir, 'main.js'),
    "import { createApp, h } from 'vue'\n" +
      "createApp({ render: () => h('form', [h('input', { id: 'login-password', type: 'password' }), h('button', '登录')]) }).mount('#app')\n",
  )
  mkdirSync(join(dir, 'node_modules'), { recursive: true })
  await build({
    root: dir,
    logLevel: 'warn',
    resolve: { alias: { vue: join(repo, 'node_modules', 'vue', 'dist', 'vue.runtime.esm-bundler.js') } },
    build: { outDir: join(dir, 'out'), emptyOutDir: true },
  })
  return { dir, out: join(dir, 'out') }
}

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' }

function serve(root) {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
    if (path.startsWith('/api/v1/')) {
      const answers = {
        '/api/v1/auth/status': [200, { ok: true }],
        '/api/v1/public/platform-profile': [200, { name: '', registrationOpen: false }],
        '/api/v1/auth/me': [401, { code: 'UNAUTHORIZED', message: '未登录', requestId: 'bench' }],
      }
      const [status, body] = answers[path] ?? [404, { code: 'NOT_FOUND', message: '不存在', requestId: 'bench' }]
      res.writeHead(status, { 'Content-Type': 'application/json' })
      res.end(JSON.stringify(body))
      return
    }
    let file = normalize(join(root, path))
    if (!file.startsWith(root) || !existsSync(file) || path === '/') file = join(root, 'index.html')
    try {
      const body = readFileSync(file)
      res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Cache-Control': 'no-store' })
      res.end(body)
    } catch {
      res.writeHead(200, { 'Content-Type': 'text/html' })
      res.end(readFileSync(join(root, 'index.html')))
    }
  })
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, url: `http://127.0.0.1:${server.address().port}` })))
}

// Records when the sign-in form (the password field) is first painted, and which form that was.
const PAINT_PROBE = `(() => {
  window.__formPaint = 0
  const seen = () => {
    if (window.__formPaint || !document.querySelector('form #login-password')) return false
    requestAnimationFrame(() => requestAnimationFrame(() => {
      if (window.__formPaint) return
      window.__formPaint = performance.now()
      window.__paintedForm = document.querySelector('form')
    }))
    return true
  }
  new MutationObserver(() => seen()).observe(document, { childList: true, subtree: true })
  // When the app has taken the page's own sign-in markup over (the form works from then on).
  new MutationObserver(() => {
    if (!window.__takeOver && document.getElementById('app') && !document.querySelector('#app[data-prerendered]')) window.__takeOver = performance.now()
  }).observe(document, { attributes: true, attributeFilter: ['data-prerendered'], subtree: true })
})()`

const kb = (n) => `${(n / 1024).toFixed(1)} KiB`

async function measure(context, url) {
  const page = await context.newPage()
  const cdp = await context.newCDPSession(page)
  await cdp.send('Network.setCacheDisabled', { cacheDisabled: true })
  await page.addInitScript(PAINT_PROBE)
  const assets = []
  const reading = []
  page.on('response', (response) => reading.push(readAsset(response)))
  async function readAsset(response) {
    const type = response.request().resourceType()
    if (type === 'font') {
      assets.push({ url: response.url(), type, gzip: 0 })
      return
    }
    if (type !== 'script' && type !== 'stylesheet') return
    try {
      const body = await response.body()
      assets.push({ url: response.url(), type, gzip: gzipSync(body).length })
    } catch {
      // aborted
    }
  }
  await page.goto(url + '/login')
  // Waits inside the page with a plain timer: the harness's own polling script, compiled into the
  // page on first use, would otherwise run on the page's main thread between the paint and the
  // frame that records it.
  await page.evaluate(
    () =>
      new Promise((resolve, reject) => {
        const until = performance.now() + 30000
        const check = () => (window.__formPaint > 0 ? resolve() : performance.now() > until ? reject(new Error('no form')) : setTimeout(check, 20))
        check()
      }),
  )
  const formPaint = await page.evaluate(() => window.__formPaint)
  // The painted form must be the one the user works with: the app takes the page's own markup over
  // rather than painting a form that it then replaces.
  const takenOver = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const until = performance.now() + 10000
        const check = () => {
          const pending = document.querySelector('#app[data-prerendered]') !== null
          if (!pending || performance.now() > until) resolve(!pending && document.querySelector('form') === window.__paintedForm)
          else setTimeout(check, 20)
        }
        check()
      }),
  )
  // What had arrived by the time the form was painted, by the page's own resource timing.
  const arrived = new Set(
    await page.evaluate(() =>
      performance
        .getEntriesByType('resource')
        .filter((entry) => entry.responseEnd <= window.__formPaint)
        .map((entry) => entry.name),
    ),
  )
  await Promise.all(reading)
  const before = assets.filter((a) => arrived.has(a.url))
  const takeOverAt = await page.evaluate(() => window.__takeOver ?? 0)
  await page.close()
  return {
    formPaint,
    takenOver,
    takeOverAt,
    jsGzip: before.filter((a) => a.type === 'script').reduce((n, a) => n + a.gzip, 0),
    cssGzip: before.filter((a) => a.type === 'stylesheet').reduce((n, a) => n + a.gzip, 0),
    scripts: before.filter((a) => a.type === 'script').map((a) => new URL(a.url).pathname),
    scriptSizes: before.filter((a) => a.type === 'script').map((a) => `${new URL(a.url).pathname} ${kb(a.gzip)}`),
    styles: before.filter((a) => a.type === 'stylesheet').map((a) => new URL(a.url).pathname),
    fonts: before.filter((a) => a.type === 'font').length,
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const spread = (xs) => `${Math.min(...xs).toFixed(0)}–${Math.max(...xs).toFixed(0)} ms`

const dist = await buildApp()
const floor = await buildFloor()
const app = await serve(dist)
const blank = await serve(floor.out)
const profile = mkdtempSync(join(tmpdir(), 'orv-bench-chromium-'))
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
})
try {
  await measure(context, app.url)
  await measure(context, blank.url)
  const appRuns = []
  const blankRuns = []
  for (let i = 0; i < RUNS; i += 1) {
    appRuns.push(await measure(context, app.url))
    blankRuns.push(await measure(context, blank.url))
  }
  const appPaint = median(appRuns.map((r) => r.formPaint))
  const blankPaint = median(blankRuns.map((r) => r.formPaint))
  const last = appRuns.at(-1)
  const carried = {}
  for (const script of last.scripts) {
    for (const [area, bytes] of Object.entries(areaBytes.get(script) ?? {})) carried[area] = (carried[area] ?? 0) + bytes
  }
  const registrations = Object.entries(carried).filter(([key]) => key.endsWith(' views.ts'))
  const areaChunks = Object.entries(carried)
    .filter(([key]) => !key.endsWith(' views.ts'))
    .map(([area, bytes]) => `${area} ${kb(bytes)} (before minification)`)
  console.log(`runs: ${RUNS} (median)`)
  console.log(`sign-in page   form paint ${appPaint.toFixed(0)} ms (${spread(appRuns.map((r) => r.formPaint))})   JS ${kb(last.jsGzip)} gzip   CSS ${kb(last.cssGzip)} gzip`)
  console.log(`blank Vue page form paint ${blankPaint.toFixed(0)} ms (${spread(blankRuns.map((r) => r.formPaint))})   JS ${kb(blankRuns.at(-1).jsGzip)} gzip   CSS ${kb(blankRuns.at(-1).cssGzip)} gzip`)
  console.log(`ratio ${(appPaint / blankPaint).toFixed(2)}× (target ≤ 2×)`)
  const kept = appRuns.filter((r) => r.takenOver).length
  console.log(`painted sign-in form kept by the app (not rebuilt): ${kept} of ${RUNS} loads; taken over at ${median(appRuns.map((r) => r.takeOverAt)).toFixed(0)} ms (median)`)
  console.log(`scripts before the form (gzip): ${last.scriptSizes.join(', ')}`)
  console.log(`style sheets before the form: ${last.styles.join(', ') || 'none'}; web font files: ${last.fonts}`)
  if (registrations.length) console.log(`page registrations read at start-up: ${registrations.map(([key, bytes]) => `${key} ${kb(bytes)}`).join(', ')}`)
  console.log(areaChunks.length ? `business-area code loaded by the sign-in page: ${areaChunks.join(', ')}` : 'no business-area code loaded by the sign-in page')
} finally {
  await context.close()
  app.server.close()
  blank.server.close()
  rmSync(profile, { recursive: true, force: true })
  rmSync(floor.dir, { recursive: true, force: true })
  rmSync(dist, { recursive: true, force: true })
}
