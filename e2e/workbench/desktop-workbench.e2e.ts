// The workbench in the desktop window (WebKitGTK) under a private X server: the sparklines and the
// 30-day chart render, the chart's colours come from the theme's tokens through the engine's
// canvas, and no chart failed. A screenshot of the window is kept under test-results/workbench.
import { randomBytes, randomUUID } from 'node:crypto'
import { mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { registerTenant, repoRoot, signInOperator, sqlText, startService, type Service } from '../../tests/service/harness'
import { createStore } from '../../tests/service/tasks-fixture'
import { account, act, listing, ok, sql, type World } from '../../tests/service/trading-fixture'
import { Desktop, desktopReady } from '../agent/desktop'
import { WebDriver, type Session } from '../support/webdriver'
import { signInWorkbench, workbenchBinary, workbenchReady } from '../support/workbench'

const shots = join(repoRoot, 'test-results', 'workbench')

/** Noon in Shanghai `k` business days ago. */
function noon(k: number): string {
  const t = new Date(Date.now() + 8 * 3_600_000)
  return new Date(Date.UTC(t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate() - k, 4)).toISOString()
}

describe.skipIf(!desktopReady || !workbenchReady)('the workbench in the desktop window', () => {
  let service: Service
  let desktop: Desktop
  let driver: WebDriver
  let page: Session
  let dealer: Awaited<ReturnType<typeof registerTenant>>

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService({ ui: true })
    const operator = (await signInOperator(service)).client
    dealer = await registerTenant(service, operator)
    const gameId = (
      await ok(
        operator.post('/games', {
          name: '窗口游戏',
          code: `CK${randomBytes(2).toString('hex').toUpperCase()}`,
          vendor: '',
          enabled: true,
          iconUrl: '',
          coverUrl: '',
          fieldSettings: {},
        }),
      )
    ).id
    const store = await createStore(service, dealer.client, { name: '窗口店' })
    const w = { svc: service, tenantId: dealer.tenantId, gameId, stores: { a: store, b: '', c: '' } } as unknown as World
    // sales and recoveries on three different days of the last week, so every line has a shape
    for (const [k, price] of [
      [5, '120.00'],
      [3, '80.00'],
      [1, '260.00'],
    ] as const) {
      const a = account(w, { status: '已上架', costCents: 5000 })
      sql(
        service,
        `UPDATE game_accounts SET stocked_at = ${sqlText(noon(k + 1))}, acquired_at = ${sqlText(noon(k + 1))} WHERE id = ${sqlText(a.id)}`,
      )
      await ok(act(dealer.client, a.id, 'sell', { listingId: listing(w, a.id, store) }, randomUUID()))
      await ok(act(dealer.client, a.id, 'sale-complete', { orderNo: `NO-${a.number}`, salePrice: price }, randomUUID()))
      sql(service, `UPDATE account_sales SET completed_at = ${sqlText(noon(k))} WHERE account_id = ${sqlText(a.id)}`)
    }
    desktop = new Desktop()
    await desktop.start()
    driver = await WebDriver.start(desktop.env({ ORV_SERVICE_ORIGIN: service.origin }))
    page = await driver.session(workbenchBinary, ['--automation'])
  })

  afterAll(async () => {
    await page?.close()
    driver?.stop()
    await desktop?.stop()
    await service?.cleanup()
  })

  it('renders the sparklines and the 30-day chart in the theme colours', { timeout: 180_000 }, async () => {
    await signInWorkbench(page, dealer)
    await page.until('the workbench', async () => new URL(await page.url()).pathname === '/workbench')
    await page.execute(`document.querySelector('#app').__vue_app__.config.globalProperties.$router.push({ path: '/workbench' })`)
    await page.until('the last-7-days tab', () =>
      page.execute<boolean>(
        `const t = [...document.querySelectorAll('[role="tab"]')].find((e) => e.textContent.trim() === '近7天')
         if (t) t.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 })), t.click()
         return Boolean(t) && t.getAttribute('data-state') === 'active'`,
      ),
    )
    const sparks = await page.until(
      'the sparklines',
      () => page.execute<number>(`return document.querySelectorAll('[data-slot="metric-spark"] svg path').length`),
      30_000,
    )
    expect(sparks).toBeGreaterThanOrEqual(2)
    await page.until(
      'the rendered chart',
      () => page.execute<boolean>(`return Boolean(document.querySelector('[data-testid="workbench-trend-chart"] [data-rendered]'))`),
      30_000,
    )
    expect(await page.bodyText()).not.toContain('图表渲染失败')

    // The sales bars are painted in the sales token's colour, read through the canvas.
    const sales = await page.execute<number[]>(
      `const probe = document.createElement('span')
       probe.style.color = 'var(--stat-sales)'
       document.body.appendChild(probe)
       const c = document.createElement('canvas'); c.width = c.height = 1
       const x = c.getContext('2d'); x.fillStyle = getComputedStyle(probe).color; x.fillRect(0, 0, 1, 1)
       probe.remove()
       return [...x.getImageData(0, 0, 1, 1).data]`,
    )
    const painted = await page.until('bars in the sales colour', () =>
      page.execute<boolean>(
        `const canvas = document.querySelector('[data-testid="workbench-trend-chart"] canvas')
         if (!canvas) return false
         const d = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data
         const [r, g, b] = arguments[0]
         for (let i = 0; i < d.length; i += 4)
           if (Math.abs(d[i] - r) <= 2 && Math.abs(d[i + 1] - g) <= 2 && Math.abs(d[i + 2] - b) <= 2 && d[i + 3] === 255) return true
         return false`,
        sales,
      ),
    )
    expect(painted).toBe(true)

    const png = await page.cmd('GET', '/screenshot')
    writeFileSync(join(shots, 'desktop-workbench.png'), Buffer.from(png, 'base64'))
  })
})
