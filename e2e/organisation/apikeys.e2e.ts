// API keys in Chromium: the operator creates a key with "读取游戏目录", copies the token from the
// one-time dialog, confirms "我已保存" and sees only the prefix; the token then reads the catalogue,
// is refused once switched off in the table, and the key is deleted.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { signInOperator, startService, type Client, type Service } from '../support/service'

describe('API keys page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let operator: Client
  let login = { username: '', password: '' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const op = await signInOperator(service)
    operator = op.client
    login = { username: op.username, password: op.password }
    const context = await chrome.browser.newContext({
      viewport: { width: 1440, height: 900 },
      permissions: ['clipboard-read', 'clipboard-write'],
    })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const callGames = (token: string) =>
    fetch(`${service.origin}/api/v1/games`, { headers: { Authorization: `Bearer ${token}` } }).then((r) => r.status)

  it('shows the token once, and the key works until it is switched off', async () => {
    await signInAs(page, login, { origin: service.origin })
    await page.goto(`${service.origin}/settings/api-keys`)
    await page.getByRole('button', { name: '新建密钥' }).click()
    const dialog = page.getByRole('dialog', { name: '新建 API 密钥' })
    await dialog.getByLabel('名称').fill('目录同步')
    await dialog.getByRole('checkbox', { name: '读取游戏目录' }).click()
    await dialog.getByRole('button', { name: '保存' }).click()

    const tokenDialog = page.getByRole('dialog', { name: '保存 API 密钥' })
    const token = (await tokenDialog.getByTestId('api-key-token').textContent())?.trim() ?? ''
    expect(token).toMatch(/^orv_[A-Za-z0-9_-]{43}$/)
    await tokenDialog.getByRole('button', { name: '复制密钥' }).click()
    await page.getByText('已复制到剪贴板').first().waitFor()
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(token)
    await tokenDialog.getByRole('button', { name: '我已保存' }).click()
    await expect.poll(() => tokenDialog.count()).toBe(0)

    const table = page.getByRole('table', { name: 'API 密钥' })
    const row = table.getByRole('row').filter({ hasText: '目录同步' })
    await row.getByText(`${token.slice(0, 12)}…`).waitFor()
    expect(await page.getByText(token).count()).toBe(0)
    await row.getByText('读取游戏目录').waitFor()

    expect(await callGames(token)).toBe(200)
    await row.getByRole('switch', { name: '停用目录同步' }).click()
    await page.getByText('密钥已停用').first().waitFor()
    expect(await callGames(token)).toBe(401)

    await row.getByRole('button', { name: '删除' }).click()
    await page.getByRole('button', { name: '确认删除' }).click()
    await expect.poll(async () => (await operator.get('/saas/api-keys')).body.items.length).toBe(0)
  })
})
