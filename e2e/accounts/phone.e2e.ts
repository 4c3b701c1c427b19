// Pictures from the phone in Chromium: the dealer opens "手机扫码上传" from the entry dialog's
// screenshots, a phone-sized second context opens the dialog's link (which points at the phone
// listener) and uploads to two slots, and the pictures land in the draft's slots. After the
// dialog closes, the phone's next upload shows the expired state.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, freePort, registerTenant, repoRoot, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'accounts')

// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64')
const file = (name: string) => ({ name, mimeType: 'image/png', buffer: PNG })

describe('phone upload', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let phonePort = 0
  let login = { username: '', password: '' }

  beforeAll(async () => {
    phonePort = await freePort()
    service = await startService({ args: ['--phone-listen', `127.0.0.1:${phonePort}`, '--lan-host', `127.0.0.1:${phonePort}`] })
    chrome = await launchBrowser()
    const operator = new Client(service.origin)
    expect((await operator.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect(
      (await operator.postEncrypted('/auth/change-initial-credentials', { username: 'phoneOps', password: '手机测试-2026' })).status,
    ).toBe(204)
    const game = await operator.post('/games', {
      name: '手机测试游戏',
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { realNameStatus: { required: false, visible: true }, password: { required: false, visible: true } },
    })
    expect(game.status).toBe(200)
    const tenant = await registerTenant(service, operator)
    login = { username: tenant.username, password: tenant.password }
    page = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('files the phone pictures into the slots and ends the link on close', async () => {
    await signInAs(page, login, { origin: service.origin })
    await page.getByTestId('workbench-layout').waitFor()
    await expect
      .poll(
        async () => {
          await page.keyboard.press('Alt+KeyN')
          return page.getByTestId('account-entry-dialog').count()
        },
        { timeout: 15_000 },
      )
      .toBe(1)
    const dialog = page.getByTestId('account-entry-dialog')
    await dialog.locator('[data-draft="1"] [data-field="gameId"] [role="combobox"]').click()
    await page.getByRole('option', { name: '手机测试游戏' }).click()
    const draft = dialog.locator('[data-draft="1"]')
    await draft.getByRole('tab', { name: '截图与凭证' }).click()
    await draft.getByRole('button', { name: '手机扫码上传' }).click()

    // The desktop's polls fail until the phone is done, so that the three pictures arrive in one
    // answer (a failed poll is retried on the next tick).
    let hold = true
    await page.route(/\/api\/v1\/phone-uploads\/[^/?]+\?/, (route) => (hold ? route.abort() : route.continue()))
    const upload = page.getByTestId('phone-upload-dialog')
    await upload.getByTestId('phone-upload-qr').waitFor()
    await expect.poll(() => upload.getByText('等待手机上传，30 分钟内有效').count()).toBe(1)
    const link = await upload.getByRole('button', { name: '复制链接发到手机' }).getAttribute('data-link')
    expect(link).toMatch(new RegExp(`^http://127\\.0\\.0\\.1:${phonePort}/m/upload/[A-Za-z0-9_-]{43}$`))

    // The phone: a touch screen of 390 × 844 on the phone listener.
    const phone = await (
      await chrome.browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true })
    ).newPage()
    const requests: string[] = []
    // (The previews are blob: addresses of the page itself, not requests to anyone.)
    phone.on('request', (r) => {
      if (!r.url().startsWith('blob:')) requests.push(new URL(r.url()).pathname)
    })
    await phone.goto(link!)
    await phone.getByText('新录入账号 · 传完后在电脑上查看').waitFor()
    expect(await phone.title()).toBe('手机扫码上传 · Orvane号商工作台')

    await phone.getByRole('button', { name: '首图' }).click()
    await phone.locator('[data-input="album"]').setInputFiles([file('a.png'), file('b.png')])
    await phone.getByText('已传 2 / 2 张').waitFor()
    await phone.getByRole('button', { name: '详情图' }).click()
    await phone.locator('[data-input="album"]').setInputFiles([file('c.png')])
    await phone.getByText('已传 3 / 3 张').waitFor()
    mkdirSync(shots, { recursive: true })
    await phone.screenshot({ path: join(shots, 'phone-upload-390x844.png') })
    await page.screenshot({ path: join(shots, 'phone-upload-dialog-1440x900.png') })
    hold = false

    await page.getByText('已收到手机上传的 3 张图片').first().waitFor({ timeout: 15_000 })
    await expect.poll(() => draft.locator('[data-slot-purpose="cover"] [data-slot="screenshot-tile"]').count()).toBe(1)
    await expect.poll(() => draft.locator('[data-slot-purpose="product_detail"] [data-slot="screenshot-tile"]').count()).toBe(1)

    // Closing the dialog ends the link: the phone's next picture meets the expired state.
    await page.keyboard.press('Escape')
    await upload.waitFor({ state: 'detached' })
    await phone.locator('[data-input="album"]').setInputFiles([file('d.png')])
    await phone.locator('[data-state="expired"]').first().waitFor()
    await expect.poll(() => phone.getByRole('button', { name: '从相册选择' }).isDisabled()).toBe(true)

    // The phone page asked for nothing but its files and its two public calls.
    const calls = requests.filter((p) => p.startsWith('/api/'))
    expect(new Set(calls.map((p) => p.replace(/[A-Za-z0-9_-]{43}$/, '{token}')))).toEqual(new Set(['/api/v1/public/phone-uploads/{token}']))
    for (const p of requests.filter((x) => !x.startsWith('/api/'))) expect(p, p).toMatch(/^\/(m\/upload\/|assets\/|favicon\.svg$)/)
  })
})
