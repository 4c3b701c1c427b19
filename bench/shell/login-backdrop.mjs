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
      '--disable-sync', '--no-first-run'],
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
  try {
    res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' })
    res.end(readFileSync(file))
  } catch {
    res.writeHead(404).end()
  }
})

function chromiumCpuTicks() {
  let ticks = 0
  for (const pid of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8')
      if (!cmd.includes('playwright_chromiumdev_profile')) continue
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      ticks += Number(fields[11]) + Number(fields[12])
    } catch {
      // process ended meanwhile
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
    await page.goto(`http://127.0.0.1:${port}/login`)
    await page.getByText('服务连接正常').waitFor({ timeout: 20000 })
    await new Promise((r) => setTimeout(r, 3000))
    const withBackdrop = await sample(10)
    // same page without the backdrop, for the baseline of the idle page and its showcase timers
    await page.evaluate(() => document.querySelector('.login-backdrop')?.remove())
    await new Promise((r) => setTimeout(r, 2000))
    const without = await sample(10)
    const cost = Math.max(0, withBackdrop - without)
    console.log(`chromium CPU on the idle sign-in page: ${(withBackdrop * 100).toFixed(1)}% of one core`)
    console.log(`same page without the backdrop:        ${(without * 100).toFixed(1)}% of one core`)
    console.log(`backdrop animation cost:               ${(cost * 100).toFixed(1)}% of one core (target < 10%)`)
    process.exitCode = cost < 0.1 ? 0 : 1
  } finally {
    await chrome.close()
    server.close()
  }
}

void main()
