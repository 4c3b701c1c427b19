// The selection page's link in the desktop window, whose own origin is the asset scheme: "复制链接"
// puts the public site's address on the X clipboard and "打开链接" hands that same address to the
// desktop's browser (a recording handler registered for http and https on the private desktop).
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { registerTenant, signInOperator, startService, type Service } from '../../tests/service/harness'
import { Desktop, desktopReady } from '../agent/desktop'
import { WebDriver, type Session } from '../support/webdriver'
import { buildDir, clickButton, signInWorkbench, workbenchBinary, workbenchReady } from '../support/workbench'

const clipboard = join(buildDir, 'tests', 'host', 'bin', 'orv-test-clipboard')

describe.skipIf(!desktopReady || !workbenchReady || !existsSync(clipboard))('the selection link in the desktop window', () => {
  let service: Service
  let desktop: Desktop
  let driver: WebDriver
  let page: Session
  let dealer: Awaited<ReturnType<typeof registerTenant>>
  let code = ''
  let opened = ''

  beforeAll(async () => {
    service = await startService()
    const { client } = await signInOperator(service)
    dealer = await registerTenant(service, client)
    const saved = await dealer.client.put('/company/selection', {
      enabled: true,
      shopName: '桌面号铺',
      bannerTitle: '',
      bannerSubtitle: '',
      banner: '',
      notice: null,
      contacts: [],
      gameIds: [],
      statuses: ['已上架'],
      soldMode: 'grey',
      priceMode: 'show',
      cardAttrs: {},
    })
    expect(saved.status, saved.text).toBe(200)
    code = saved.body.code
    desktop = new Desktop()
    await desktop.start()
    // The desktop's browser: a handler for http and https that writes down what it is given.
    const env = desktop.env()
    opened = join(env.HOME!, 'opened.txt')
    mkdirSync(join(env.XDG_DATA_HOME!, 'applications'), { recursive: true })
    const recorder = join(env.HOME!, 'record-url.sh')
    writeFileSync(recorder, `#!/bin/sh\necho "$1" >> '${opened}'\n`, { mode: 0o755 })
    writeFileSync(
      join(env.XDG_DATA_HOME!, 'applications', 'recording-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${recorder} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n`,
    )
    writeFileSync(
      join(env.XDG_CONFIG_HOME!, 'mimeapps.list'),
      '[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\nx-scheme-handler/https=recording-browser.desktop\n',
    )
    driver = await WebDriver.start(desktop.env({ ORV_SERVICE_ORIGIN: service.origin }))
    page = await driver.session(workbenchBinary, ['--automation'])
  })

  afterAll(async () => {
    await page?.close()
    driver?.stop()
    await desktop?.stop()
    await service?.cleanup()
  })

  it('copies and opens the public address, never the window scheme', { timeout: 120_000 }, async () => {
    await signInWorkbench(page, dealer)
    expect(await page.execute<string>('return location.origin')).toMatch(/^ui:/)
    await page.execute(`document.querySelector('#app').__vue_app__.config.globalProperties.$router.push('/settings/selection')`)
    await page.until('the link', async () => (await page.bodyText()).includes(`/s/${code}`))
    // A person's click, so that the page may write the clipboard.
    await page.until('复制链接', () =>
      page.execute<boolean>(
        `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === '复制链接')
         if (b) b.setAttribute('data-press', '1')
         return Boolean(b)`,
      ),
    )
    await (await page.find('[data-press="1"]')).click()
    const link = await page.until('the link on the clipboard', async () => {
      try {
        const text = execFileSync(clipboard, [], { env: desktop.env(), encoding: 'utf8', timeout: 8000 })
        return text.includes('/s/') ? text : ''
      } catch {
        return ''
      }
    })
    expect(link).toMatch(new RegExp(`^https?://[^/]+/s/${code}$`))
    expect(link).not.toMatch(/^ui:/)

    await clickButton(page, '打开链接')
    const handed = await page.until('the browser to be handed the link', async () =>
      existsSync(opened) ? readFileSync(opened, 'utf8').trim() : '',
    )
    expect(handed).toBe(link)
  })
})
