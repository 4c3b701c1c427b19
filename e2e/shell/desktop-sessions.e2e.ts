// Sign-in records seen from two places: a dealer signs in through the real desktop window (under
// a private X server, driven through WebDriver) and in Chromium; "登录记录" in the browser lists the
// desktop window as "工作台桌面端" online beside the browser's own row marked "本机".
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { registerTenant, signInOperator, startService, type Service } from '../../tests/service/harness'
import { Desktop, desktopReady } from '../agent/desktop'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { WebDriver, type Session } from '../support/webdriver'
import { signInWorkbench, workbenchBinary, workbenchReady } from '../support/workbench'

describe.skipIf(!desktopReady || !workbenchReady)('sign-in records of the desktop window', () => {
  let service: Service
  let desktop: Desktop
  let driver: WebDriver
  let window: Session
  let chrome: TestBrowser
  let page: Page
  let dealer: Awaited<ReturnType<typeof registerTenant>>

  beforeAll(async () => {
    service = await startService({ ui: true })
    const { client } = await signInOperator(service)
    dealer = await registerTenant(service, client)
    desktop = new Desktop()
    await desktop.start()
    driver = await WebDriver.start(desktop.env({ ORV_SERVICE_ORIGIN: service.origin }))
    window = await driver.session(workbenchBinary, ['--automation'])
    chrome = await launchBrowser()
    page = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
  })

  afterAll(async () => {
    await window?.close()
    driver?.stop()
    await desktop?.stop()
    await chrome?.close()
    await service?.cleanup()
  })

  it('lists the desktop window online beside this browser', { timeout: 120_000 }, async () => {
    await signInWorkbench(window, dealer)
    await signInAs(page, dealer, { origin: service.origin })
    await page.goto(`${service.origin}/settings/devices`)
    const table = page.getByRole('table', { name: '登录记录' })
    const desktopRow = table.locator('tbody tr', { hasText: '工作台桌面端' })
    await desktopRow.waitFor()
    await expect.poll(() => desktopRow.textContent()).toContain('在线')
    expect(await desktopRow.textContent()).not.toContain('本机')
    const own = table.locator('tbody tr', { hasText: '本机' })
    await own.waitFor()
    expect(await own.textContent()).not.toContain('工作台桌面端')
  })
})
