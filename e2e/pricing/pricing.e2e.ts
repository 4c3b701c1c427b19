// Automatic pricing dialogs in Chromium: the rule dialog's sentence follows the values as they are
// typed and the rule is checked before it is saved; the one-off batch dialog asks the service how
// many accounts it would lower, then lowers them.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { registerTenant, signInOperator, startService, type Service } from '../support/service'
import { insertAccounts, type SelectionWorld } from '../../tests/service/selection-fixture'

describe('automatic pricing dialogs', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let login = { username: '', password: '' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    login = { username: tenant.username, password: tenant.password }
    const game = await operator.post('/games', {
      name: '降价游戏',
      code: `JJ${Date.now().toString(36).slice(-4).toUpperCase()}`,
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    })
    expect(game.status).toBe(200)
    const stocked = new Date(Date.now() - 20 * 86400_000).toISOString()
    insertAccounts({ svc: service } as SelectionWorld, tenant.tenantId, [
      { gameId: game.body.id, stockedAt: stocked },
      { gameId: game.body.id, stockedAt: stocked },
      { gameId: game.body.id, stockedAt: new Date().toISOString() },
    ])
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
    await signInAs(page, login, { origin: service.origin })
  })
  const toast = (text: string) => page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor()

  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('reads the rule as it is edited', async () => {
    await page.goto(`${service.origin}/auto-pricing`)
    await page.getByRole('button', { name: '新增定时降价' }).click()
    const dialog = page.getByRole('dialog', { name: '新增定时降价' })
    const summary = dialog.locator('[data-pricing-summary]')
    await expect
      .poll(() => summary.textContent())
      .toBe('每天 03:00 对所选游戏中入库时间满 7 天的已上架账号按最远批次取最多 50 个，各降 5%，不低于回收价 ×（1 + 10%）')
    await dialog.getByLabel('降价幅度（%）').fill('100')
    await expect.poll(() => summary.textContent()).toContain('各降 100%')
    await dialog.getByLabel('游戏').click()
    await page.getByRole('option', { name: '降价游戏' }).click()
    await dialog.getByRole('heading', { name: '新增定时降价' }).click()
    await expect.poll(() => summary.textContent()).toContain('对降价游戏中入库时间满 7 天')
    await dialog.getByRole('button', { name: '保存' }).click()
    await toast('降价幅度须在 1% 到 99% 之间')
    await dialog.getByLabel('降价幅度（%）').fill('8')
    await dialog.getByRole('button', { name: '保存' }).click()
    await toast('已保存规则')
    const row = page.getByRole('row', { name: /降价游戏/ })
    await row.getByRole('switch', { name: '停用规则' }).click()
    await toast('已停用规则')
    await row.getByRole('switch', { name: '启用规则' }).waitFor()
  })

  it("estimates the one-off batch once it is complete, from the service's dry run", async () => {
    await page.getByRole('button', { name: '单次降价' }).click()
    const dialog = page.getByRole('dialog', { name: '单次降价' })
    const summary = dialog.locator('[data-pricing-summary]')
    await expect.poll(() => summary.textContent()).toContain('立即对全部游戏中入库时间满 7 天的已上架账号按最远批次各减 ¥—')
    await expect(summary.textContent()).resolves.not.toContain('预计降价')
    await dialog.getByLabel('固定金额减价（元）').fill('1')
    await expect.poll(() => summary.textContent(), { timeout: 10_000 }).toContain('预计降价 2 个账号')
    await dialog.getByLabel('滞销时长（天）').fill('30')
    await expect.poll(() => summary.textContent(), { timeout: 10_000 }).toContain('预计降价 0 个账号')
    await dialog.getByLabel('滞销时长（天）').fill('7')
    await expect.poll(() => summary.textContent(), { timeout: 10_000 }).toContain('预计降价 2 个账号')
    await dialog.getByRole('button', { name: '立即执行' }).click()
    await toast('已降价 2 个账号')
  })
})
