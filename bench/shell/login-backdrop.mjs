// CPU cost of the sign-in page's live backdrop in headless Chromium while the page sits idle.
// Serves the built interface (dist/) from a tiny static server, answers the few public API calls
// of the sign-in page, and samples the CPU time of every Chromium process from /proc.
import { createServer } from 'node:http'
import { readFileSync, existsSync, readdirSync } from 'node:fs'
import { extname, join, resolve } from 'node:path'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { chromium } from 'playwright-core'

async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'orv-chromium-'))
  const browser = await chromium.launch({
    executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', marker],
  })
  return { browser, close: async () => { await browser.close(); rmSync(profile, { recursive: true, force: true }) } }
}

const root = resolve(import.meta.dirname, '..', '..', 'dist')
const types = {
  '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.png': 'image/png', '.jpg': 'image/jpeg', '.webp': 'image/webp',
}

function api(path) {
  if (path.startsWith('/api/v1/auth/status')) return { ok: true }
  if (path.startsWith('/api/v1/public/platform-profile')) return { name: '', registrationOpen: false }
  return null
}

const server = createServer((req, res) => {
  const path = decodeURIComponent((req.url ?? '/').split('?')[0])
  if (path.startsWith('/api/v1/')) {
    const body = api(path)
    res.writeHead(body ? 200 : 401, { 'Content-Type': 'application/json' })
    res.end(JSON.stringify(body ?? { code: 'UNAUTHORIZED', message: '请先登录', requestId: '' }))
    return
  }
  let file = join(root, path)
  if (!file.startsWith(root) || !existsSync(file) || path === '/') file = join(root, 'index.html')
  let data
  try {
    data = readFileSync(file)
  } catch {
    res.writeHead(404).end()
    return
  }
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' })
  res.end(data)
})

const marker = `--orv-bench=${process.pid}-${Date.now()}`

/** CPU ticks of the benchmark's own Chromium: the process started with our marker and all its descendants. */
function chromiumCpuTicks() {
  const procs = new Map()
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      procs.set(pid, { ppid: fields[1], ticks: Number(fields[11]) + Number(fields[12]) })
    } catch {
      // process ended meanwhile
    }
  }
  const roots = new Set()
  for (const pid of procs.keys()) {
    try {
      if (readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(marker)) roots.add(pid)
    } catch {
      // ended
    }
  }
  let ticks = 0
  for (const [pid, info] of procs) {
    let cursor = pid
    for (let depth = 0; cursor && depth < 8; depth++) {
      if (roots.has(cursor)) {
        ticks += info.ticks
        break
      }
      cursor = procs.get(cursor)?.ppid
    }
  }
  return ticks
}

async function sample(seconds) {
  const hz = 100
  const t0 = chromiumCpuTicks()
  const w0 = Date.now()
  await new Promise((r) => setTimeout(r, seconds * 1000))
  const used = (chromiumCpuTicks() - t0) / hz
  return used / ((Date.now() - w0) / 1000)
}

async function main() {
  await new Promise((r) => server.listen(0, '127.0.0.1', () => r()))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  const chrome = await launchBrowser()
  try {
    const page = await chrome.browser.newPage({ viewport: { width: 1280, height: 800 } })
    if (process.env.SCALE) await page.addInitScript(`window.__ORV_BACKDROP_SCALE__ = ${Number(process.env.SCALE)}`)
    await page.goto(`http://127.0.0.1:${port}/login`)
    await page.getByText('服务连接正常').waitFor({ timeout: 20000 })
    await new Promise((r) => setTimeout(r, 3000))
    // The baseline is the same page with the backdrop paused the way a hidden page pauses it.
    const pause = (hidden) =>
      page.evaluate((value) => {
        Object.defineProperty(document, 'hidden', { configurable: true, get: () => value })
        document.dispatchEvent(new Event('visibilitychange'))
      }, hidden)
    const running = []
    const paused = []
    for (let round = 0; round < 3; round++) {
      await pause(false)
      await new Promise((r) => setTimeout(r, 1000))
      running.push(await sample(5))
      await pause(true)
      await new Promise((r) => setTimeout(r, 1000))
      paused.push(await sample(5))
    }
    const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)]
    const withBackdrop = median(running)
    const without = median(paused)
    const cost = Math.max(0, withBackdrop - without)
    const pct = (v) => `${(v * 100).toFixed(1)}%`
    console.log(`idle sign-in page, backdrop running: ${pct(withBackdrop)} of one core (samples ${running.map(pct).join(', ')})`)
    console.log(`idle sign-in page, backdrop paused:  ${pct(without)} of one core (samples ${paused.map(pct).join(', ')})`)
    console.log(`backdrop animation cost:             ${pct(cost)} of one core (target < 10%)`)
    process.exitCode = cost < 0.1 ? 0 : 1
  } finally {
    await chrome.close()
    server.close()
  }
}

void main()
