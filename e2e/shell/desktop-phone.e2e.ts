// The phone link in the desktop window: the page's own origin there is the asset scheme, so the
// link it copies must point at the service's phone listener. The real workbench under a private X
// server, driven through WebDriver; the link is read back from the X clipboard, and a picture sent
// to it reaches the open dialog and is filed on the account.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { Client, freePort, registerTenant, startService, type Service } from '../../tests/service/harness'
import { PNG } from '../../tests/service/pictures'
import { Desktop, desktopReady } from '../agent/desktop'
import { WebDriver, type Session } from '../support/webdriver'
import { buildDir, clickButton, signInWorkbench, workbenchBinary, workbenchReady } from '../support/workbench'

const clipboard = join(buildDir, 'tests', 'host', 'bin', 'orv-test-clipboard')

describe.skipIf(!desktopReady || !workbenchReady || !existsSync(clipboard))('the phone link in the desktop window', () => {
  let service: Service
  let desktop: Desktop
  let driver: WebDriver
  let page: Session
  let dealer: Awaited<ReturnType<typeof registerTenant>>
  let accountId = ''
  let phonePort = 0

  beforeAll(async () => {
    phonePort = await freePort()
    service = await startService({ args: ['--phone-listen', `127.0.0.1:${phonePort}`, '--lan-host', `127.0.0.1:${phonePort}`] })
    const operator = new Client(service.origin)
    expect((await operator.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect(
      (await operator.postEncrypted('/auth/change-initial-credentials', { username: 'deskOps', password: '桌面测试-2026' })).status,
    ).toBe(204)
    const game = await operator.post('/games', {
      name: '桌面测试游戏',
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { realNameStatus: { required: false, visible: true }, password: { required: false, visible: true } },
    })
    expect(game.status).toBe(200)
    dealer = await registerTenant(service, operator)
    const account = await dealer.client.postEncrypted('/game-accounts', {
      gameId: game.body.id,
      loginAccount: 'desk-phone-1',
      sellingPrice: '88.00',
    })
    expect(account.status).toBe(200)
    accountId = account.body.id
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

  const click = (text: string) => clickButton(page, text)

  // A person's click (pointer events, not only a click event) on the element with this text.
  const press = async (text: string) => {
    await page.until(`"${text}"`, () =>
      page.execute<boolean>(
        `const e = [...document.querySelectorAll('button, [role="tab"]')].find((x) => x.textContent.trim() === arguments[0])
         if (e) e.setAttribute('data-press', '1')
         return Boolean(e)`,
        text,
      ),
    )
    await (await page.find('[data-press="1"]')).click()
    await page.execute(`document.querySelectorAll('[data-press]').forEach((e) => e.removeAttribute('data-press'))`)
  }

  it('copies a link to the phone listener, and a picture sent there is filed', { timeout: 120_000 }, async () => {
    await signInWorkbench(page, dealer)
    expect(await page.execute<string>('return location.origin')).toMatch(/^ui:/)

    // The account's detail, through the inventory's address for it.
    await page.execute(
      `document.querySelector('#app').__vue_app__.config.globalProperties.$router.push({ path: '/accounts', query: { accountId: arguments[0] } })`,
      accountId,
    )
    await press('截图与凭证')
    await click('手机扫码上传')
    await page.until('the waiting link', async () => (await page.bodyText()).includes('等待手机上传，30 分钟内有效'))
    // A person's click, so that the page may write the clipboard.
    await (await page.find('[data-testid="phone-upload-dialog"] button[data-link]')).click()
    const link = await page.until('the link on the clipboard', async () => {
      try {
        const text = execFileSync(clipboard, [], { env: desktop.env(), encoding: 'utf8', timeout: 8000 })
        return text.startsWith('http') ? text : ''
      } catch {
        return ''
      }
    })
    expect(link).toMatch(new RegExp(`^http://127\\.0\\.0\\.1:${phonePort}/m/upload/[A-Za-z0-9_-]{43}$`))

    // The phone sends one picture to the link's public call on the phone listener.
    const token = link.split('/').pop()
    const sent = await fetch(`http://127.0.0.1:${phonePort}/api/v1/public/phone-uploads/${token}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ data: PNG.toString('base64'), mimeType: 'image/png', purpose: 'cover' }),
    })
    expect(sent.status).toBe(204)
    await page.until('the arrival', async () => (await page.bodyText()).includes('已收到手机上传的 1 张图片'), 20_000)
    const detail = await page.until('the filed picture', async () => {
      const d = await dealer.client.get(`/game-accounts/${accountId}`)
      return d.body?.screenshots?.length ? d.body : undefined
    })
    expect(detail.screenshots.map((s: any) => s.purpose)).toEqual(['cover'])
  })
})
