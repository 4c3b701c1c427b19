// The quick search in Chromium: Ctrl+K opens it, pinyin initials find a menu page, an account
// number finds the account (one request for a quickly typed number) and Enter opens it.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomUUID } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, registerTenant, repoRoot, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'shell')

describe('quick search', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let login = { username: '', password: '' }
  let accountId = ''

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const operator = new Client(service.origin)
    expect((await operator.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect(
      (await operator.postEncrypted('/auth/change-initial-credentials', { username: 'searchOps', password: '搜索测试-2026' })).status,
    ).toBe(204)
    const game = await operator.post('/games', {
      name: '搜索测试游戏',
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { realNameStatus: { required: false, visible: true }, password: { required: false, visible: true } },
    })
    const tenant = await registerTenant(service, operator)
    login = { username: tenant.username, password: tenant.password }
    const created = await tenant.client.postEncrypted(
      '/game-accounts',
      { gameId: game.body.id, loginAccount: 'search-login-1' },
      { 'Idempotency-Key': randomUUID() },
    )
    expect(created.status).toBe(200)
    accountId = created.body.id
    page = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('finds a page by pinyin initials and an account by its number', async () => {
    await signInAs(page, login, { origin: service.origin })
    await page.getByTestId('workbench-layout').waitFor()
    const dialog = page.getByTestId('global-search')
    // The shortcut works once the header's search widget is there.
    await page.getByRole('button', { name: '快速搜索' }).waitFor()
    await page.keyboard.press('Control+KeyK')
    await dialog.waitFor()
    const input = dialog.getByRole('textbox', { name: '快速搜索' })
    await input.fill('zh')
    await dialog
      .locator('[data-group="pages"]')
      .getByRole('option', { name: /账号管理/ })
      .waitFor()

    const searches: string[] = []
    page.on('request', (r) => {
      if (new URL(r.url()).pathname === '/api/v1/search') searches.push(new URL(r.url()).searchParams.get('q') ?? '')
    })
    await input.fill('')
    await input.pressSequentially('A00001', { delay: 40 })
    const hit = dialog.locator('[data-group="accounts"]').getByRole('option', { name: /A00001 · 搜索测试游戏/ })
    await hit.waitFor()
    expect(searches).toEqual(['A00001'])
    mkdirSync(shots, { recursive: true })
    await page.screenshot({ path: join(shots, 'search-dialog-1440x900.png') })
    // The matched words are marked.
    expect(await hit.locator('mark').first().textContent()).toBe('A00001')

    // Enter opens the highlighted entry: move to the account first.
    for (let i = 0; i < 10 && (await hit.getAttribute('aria-selected')) !== 'true'; i++) await input.press('ArrowDown')
    await input.press('Enter')
    await page.waitForURL((url) => url.pathname === '/accounts')
    expect(new URL(page.url()).searchParams.get('accountId')).toBe(accountId)
    await dialog.waitFor({ state: 'detached' })
  })
})
