// The global account entry in Chromium: a registered dealer opens it with
// Alt+N, fills two drafts for a game whose attribute form the operator
// designed, pastes a screenshot into one, saves both and finds both accounts
// with the picture through the service.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, registerTenant, startService, type Service } from '../support/service'

// A 1×1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

describe('account entry dialog', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let dealerLogin = { username: '', password: '' }
  let levelId = ''

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const operator = new Client(service.origin)
    expect((await operator.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    const credentials = { username: 'entryOps', password: '录入测试-2026' }
    expect((await operator.postEncrypted('/auth/change-initial-credentials', credentials)).status).toBe(204)
    const game = await operator.post('/games', {
      name: '星穹测试',
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { realNameStatus: { required: false, visible: true } },
    })
    expect(game.status).toBe(200)
    const level = await operator.post(`/games/${game.body.id}/attribute-definitions`, {
      groupId: '',
      code: 'level',
      label: '角色等级',
      controlType: 'number',
      valueType: 'number',
      rules: {},
      unit: '',
      helpText: '',
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: true,
      requiredOnListing: false,
      isPublic: true,
      filterable: true,
    })
    expect(level.status).toBe(200)
    levelId = level.body.id
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    dealerLogin = { username: tenant.username, password: tenant.password }
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  async function fillDraft(draft: number, login: string, level: string) {
    const scope = page.locator(`[data-draft="${draft}"]`)
    await scope.locator('[data-field="loginAccount"] input').fill(login)
    await scope.locator('[data-field="password"] input').fill(`pw-${login}`)
    await scope.locator(`[data-field="attribute_${levelId}"] input`).fill(level)
  }

  it('saves two drafts, one with a pasted screenshot', async () => {
    await signInAs(page, dealerLogin, { origin: service.origin })
    await page.getByTestId('workbench-layout').waitFor()

    // Alt+N opens the entry dialog with one draft; its login input has the focus.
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
    await expect.poll(() => page.evaluate(() => document.activeElement?.closest('[data-field="loginAccount"]') !== null)).toBe(true)

    // Draft 1: choose the game, fill the fixed fields and the designed attribute.
    await dialog.locator('[data-draft="1"] [data-field="gameId"] [role="combobox"]').click()
    await page.getByRole('option', { name: '星穹测试' }).click()
    await dialog.locator(`[data-draft="1"] [data-field="attribute_${levelId}"] input`).waitFor()
    await fillDraft(1, 'star-001', '35')

    // Paste a screenshot into the cover slot of draft 1.
    await dialog.locator('[data-draft="1"]').getByRole('tab', { name: '截图与凭证' }).click()
    const cover = dialog.locator('[data-draft="1"] [data-slot-purpose="cover"]')
    await cover.hover()
    await page.evaluate((data) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
      const transfer = new DataTransfer()
      transfer.items.add(new File([bytes], 'shot.png', { type: 'image/png' }))
      window.dispatchEvent(new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true }))
    }, PNG_BASE64)
    await cover.locator('[data-slot="screenshot-tile"]').waitFor()

    // Draft 2 keeps the game of draft 1.
    await dialog.getByRole('button', { name: '添加账号' }).click()
    await dialog.locator(`[data-draft="2"] [data-field="attribute_${levelId}"] input`).waitFor()
    await fillDraft(2, 'star-002', '40')
    await dialog.getByRole('button', { name: '全部保存入库（2）' }).click()
    await page.getByText('已保存 2 个账号').first().waitFor()
    // Continuous entry leaves one fresh draft that keeps the game.
    await expect.poll(() => dialog.getByRole('tab', { name: '星穹测试' }).count()).toBe(1)

    const list = await dealer.get('/game-accounts?sortBy=number&sortOrder=asc')
    expect(list.status).toBe(200)
    expect(list.body.items.map((a: any) => [a.loginAccount, a.gameName, a.gameAttributes[levelId], a.hasPassword])).toEqual([
      ['star-001', '星穹测试', 35, true],
      ['star-002', '星穹测试', 40, true],
    ])
    const first = await dealer.get(`/game-accounts/${list.body.items[0].id}`)
    expect(first.body.screenshots).toEqual([expect.objectContaining({ purpose: 'cover' })])
    expect(first.body.account.coverScreenshotId).toBe(first.body.screenshots[0].id)
    const picture = await dealer.get(`/game-accounts/${list.body.items[0].id}/screenshots/${first.body.screenshots[0].id}`)
    expect(picture.body).toEqual({ data: PNG_BASE64, mimeType: 'image/png' })
    const second = await dealer.get(`/game-accounts/${list.body.items[1].id}`)
    expect(second.body.screenshots).toEqual([])
  })
})
