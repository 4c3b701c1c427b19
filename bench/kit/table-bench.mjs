// Benchmark: DataTable with 1,000 rows × 20 columns in client mode, in headless Chromium.
// Run: node bench/kit/table-bench.mjs   (targets: first render < 150 ms, re-sort < 50 ms)
import { createServer } from 'node:http'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { extname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { chromium } from 'playwright-core'

const root = fileURLToPath(new URL('./table', import.meta.url))
const out = mkdtempSync(join(tmpdir(), 'kit-bench-'))
await build({
  root,
  base: './',
  configFile: false,
  logLevel: 'error',
  plugins: [vue(), tailwindcss()],
  resolve: { alias: { '@': fileURLToPath(new URL('../../ui', import.meta.url)) } },
  build: { outDir: out, emptyOutDir: true },
})
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' }
const server = createServer((req, res) => {
  const p = req.url === '/' ? '/index.html' : req.url.split('?')[0]
  try {
    const body = readFileSync(join(out, p))
    res.writeHead(200, { 'content-type': types[extname(p)] ?? 'application/octet-stream' }).end(body)
  } catch {
    res.writeHead(404).end()
  }
})
await new Promise((r) => server.listen(0, '127.0.0.1', r))
const browser = await chromium.launch({
  executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
})
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } })
  await page.goto(`http://127.0.0.1:${server.address().port}/`)
  await page.waitForFunction(() => typeof window.runBench === 'function')
  const { results, phases } = await page.evaluate(() => window.runBench())
  if (process.env.BENCH_PHASES) console.log(JSON.stringify(phases))
  for (const r of results) {
    const ok = r.firstRenderMs < 150 && r.resortMs < 50
    console.log(`pagination=${r.pagination ? `client, page size ${r.pageSize}` : 'off'} rows shown=${r.shownRows} first render=${r.firstRenderMs} ms re-sort=${r.resortMs} ms ${ok ? 'OK' : 'OVER TARGET'}`)
  }
} finally {
  await browser.close()
  server.close()
  rmSync(out, { recursive: true, force: true })
}
