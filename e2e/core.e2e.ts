// Interface core against the real service: landing after sign-in, refused pages, session expiry
// and the offline screen. The page is served through a small proxy that can cut /api/v1 off.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createServer, request, type Server } from 'node:http'
import type { Page } from 'playwright-core'
import { registerTenant, signInOperator, startService, type Service } from '../tests/service/harness'
import { launchBrowser, signInAs, type TestBrowser } from './support/browser'
import { repoRoot } from './support/service'
import { join } from 'node:path'

let svc: Service
let chrome: TestBrowser
let proxy: Server
let origin = ''
let apiDown = false
let tenant: { username: string; password: string }

beforeAll(async () => {
  svc = await startService({ args: ['--ui', join(repoRoot, 'dist')] })
  proxy = createServer((req, res) => {
    if (apiDown && req.url!.startsWith('/api/')) {
      req.socket.destroy()
      return
    }
    const upstream = request({ host: '127.0.0.1', port: svc.port, path: req.url, method: req.method, headers: req.headers }, (r) => {
      res.writeHead(r.statusCode!, r.headers)
      r.pipe(res)
    })
    upstream.on('error', () => req.socket.destroy())
    req.pipe(upstream)
  })
  await new Promise<void>((ok) => proxy.listen(0, '127.0.0.1', () => ok()))
  origin = `http://127.0.0.1:${(proxy.address() as { port: number }).port}`
  const { client: operator } = await signInOperator(svc)
  tenant = await registerTenant(svc, operator)
  chrome = await launchBrowser()
})
afterAll(async () => {
  await chrome?.close()
  proxy?.close()
  await svc?.cleanup()
})

const signIn = (page: Page, username: string, password: string) => signInAs(page, { username, password }, { leave: false })

const pathOf = (page: Page) => new URL(page.url()).pathname

describe('interface core', () => {
  it('signs in, lands on the requested page, refuses other pages, and ends an expired session', async () => {
    const page = await chrome.browser.newPage()
    // Requests in flight: the landing page may compute for a while between its calls, so "the
    // network was idle once" is no sign that every widget has made its first calls.
    let inFlight = 0
    let lastChange = Date.now()
    const track = (d: number) => () => ((inFlight += d), (lastChange = Date.now()))
    page.on('request', track(1))
    page.on('requestfinished', track(-1))
    page.on('requestfailed', track(-1))
    await page.goto(origin + '/accounts?tab=recovery')
    await page.waitForURL((u) => u.pathname === '/login')
    expect(new URL(page.url()).searchParams.get('redirect')).toBe('/accounts?tab=recovery')

    await signIn(page, tenant.username, tenant.password)
    await page.waitForURL((u) => u.pathname === '/accounts')
    expect(new URL(page.url()).search).toBe('?tab=recovery')

    // a platform page is not visitable for a tenant: back to the landing page
    await page.goto(origin + '/tenants')
    await page.waitForURL((u) => u.pathname === '/workbench')
    // a settings page without its permission
    await page.goto(origin + '/settings/api-keys')
    await page.waitForURL((u) => u.pathname === '/workbench')
    await page.locator('a[href="/tasks"]').waitFor()
    // the header's widgets have made their first calls before the session ends
    await page.getByTestId('notification-bell').waitFor()
    await page.waitForLoadState('networkidle')
    await expect.poll(() => inFlight === 0 && Date.now() - lastChange > 1500, { timeout: 20_000 }).toBe(true)

    // the session ends on the service: the next call (here the login machine's 10 s status poll)
    // sends the user to sign-in with the expired notice, keeping the current address
    const cookies = await page.context().cookies()
    const out = await fetch(origin + '/api/v1/auth/logout', {
      method: 'POST',
      headers: { cookie: cookies.map((c) => `${c.name}=${c.value}`).join('; '), origin },
    })
    expect(out.status).toBe(204)
    await page.click('a[href="/tasks"]')
    await page.waitForURL((u) => u.pathname === '/login', { timeout: 20000 })
    const query = new URL(page.url()).searchParams
    expect(query.get('redirect')).toBe('/tasks')
    expect(query.get('expired')).toBe('1')
    await page.getByRole('main').getByText('登录已失效，请重新登录').waitFor()
    await page.close()
  })

  it('shows the sign-in form before the scripts run, then takes it over with what the user typed', async () => {
    const page = await chrome.browser.newPage()
    const problems: string[] = []
    page.on('console', (message) => {
      if (message.type() === 'error' && !message.text().includes('401')) problems.push(message.text())
    })
    page.on('pageerror', (error) => problems.push(error.message))
    // The entry script is held back until the user has typed into the markup.
    let release = () => {}
    const held = new Promise<void>((ok) => (release = ok))
    await page.route(/\/assets\/index-[^/]*\.js$/, async (route) => {
      await held
      await route.continue()
    })
    await page.addInitScript(() => {
      document.addEventListener('readystatechange', () => {
        const form = document.querySelector('form') as (HTMLFormElement & { early?: boolean }) | null
        if (document.readyState === 'interactive' && form) form.early = true
      })
    })
    await page.goto(origin + '/login', { waitUntil: 'commit' })
    await page.fill('#login-username', tenant.username)
    // a submit before the takeover goes nowhere
    await page.press('#login-username', 'Enter')
    await page.waitForTimeout(300)
    expect(page.url()).toBe(origin + '/login')
    expect(await page.getAttribute('#app', 'data-prerendered')).toBe('login')

    release()
    await page.waitForFunction(() => !document.getElementById('app')!.hasAttribute('data-prerendered'))
    expect(await page.evaluate(() => (document.querySelector('form') as HTMLFormElement & { early?: boolean }).early)).toBe(true)
    expect(await page.inputValue('#login-username')).toBe(tenant.username)
    await page.click('#login-password')
    await page.fill('#login-password', tenant.password)
    await page.getByRole('button', { name: '登录', exact: true }).click()
    await page.waitForURL((u) => u.pathname === '/workbench')
    expect(problems).toEqual([])

    // every other address starts without the sign-in markup
    const other = await chrome.browser.newPage()
    await other.route(/\/assets\/index-[^/]*\.js$/, (route) => route.abort())
    await other.goto(origin + '/login?expired=1', { waitUntil: 'domcontentloaded' })
    expect(await other.locator('#app').innerHTML()).toBe('')
    await other.close()
    await page.close()
  })

  it('shows the offline screen while the service is down and comes back by itself', async () => {
    const page = await chrome.browser.newPage()
    await page.goto(origin + '/login')
    await signIn(page, tenant.username, tenant.password)
    await page.waitForURL((u) => u.pathname === '/workbench')

    apiDown = true
    await page.reload()
    await page.getByText('服务恢复后自动重新连接').waitFor()
    expect(await page.getByRole('button', { name: '重新加载工作台' }).isVisible()).toBe(true)
    apiDown = false
    await page.getByText('服务恢复后自动重新连接').waitFor({ state: 'detached', timeout: 10000 })
    expect(pathOf(page)).toBe('/workbench')
    await page.close()
  })
})
