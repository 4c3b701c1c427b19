// The selection page end to end: the dealer adds an access entry, opens its link on the stand-in
// buyers' site (shop, notice and cards at the entry's rate), a buyer copies an account's code, staff
// sell the account with it, and "访问统计" counts the visit, the detail view, the copy and the deal
// for that entry.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { registerTenant, signInOperator, startService, type Client, type Service } from '../support/service'
import { startSelectionSite, type SelectionSite } from '../support/selection-site'
import { insertAccounts, type SelectionWorld } from '../../tests/service/selection-fixture'

describe('selection page', () => {
  let service: Service
  let site: SelectionSite
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let login = { username: '', password: '' }
  let accountId = ''

  const toast = (text: string) => page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor()

  beforeAll(async () => {
    service = await startService()
    site = await startSelectionSite(service.origin)
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    login = { username: tenant.username, password: tenant.password }
    const game = await operator.post('/games', {
      name: '选号游戏',
      code: `XH${Date.now().toString(36).slice(-4).toUpperCase()}`,
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    })
    expect(game.status).toBe(200)
    const settings = await dealer.put('/company/selection', {
      enabled: true,
      shopName: '甲号铺',
      bannerTitle: '精选',
      bannerSubtitle: '',
      banner: '',
      notice: { type: 'doc', content: [{ type: 'paragraph', content: [{ type: 'text', text: '欢迎光临，先问后拍' }] }] },
      contacts: [{ enabled: true, name: '小甲', wechat: 'wx-jia', qrCode: '' }],
      gameIds: [game.body.id],
      statuses: ['已上架', '出售中'],
      soldMode: 'grey',
      priceMode: 'show',
      cardAttrs: {},
    })
    expect(settings.status, settings.text).toBe(200)
    ;[accountId] = insertAccounts({ svc: service } as SelectionWorld, tenant.tenantId, [
      { gameId: game.body.id, sellingCents: 20000, title: '满级好号' },
      { gameId: game.body.id, sellingCents: null, title: '未定价号' },
    ])
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    await context.addInitScript(`window.__ORV_SELECTION_ORIGIN__ = ${JSON.stringify(site.origin)}`)
    page = await context.newPage()
    await signInAs(page, login, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await site?.close()
    await service?.cleanup()
  })

  it('opens an entry on the buyers site at its rate, copies a code and counts it for the entry', async () => {
    await page.goto(`${service.origin}/selection/entries`)
    await page.getByRole('button', { name: '新增访问入口' }).click()
    const dialog = page.getByRole('dialog', { name: '新增访问入口' })
    await dialog.getByLabel('名称').fill('抖音推广')
    await dialog.getByLabel('折扣率（%）').fill('90')
    await dialog.getByRole('button', { name: '保存' }).click()
    await toast('访问入口已创建')

    const row = page.getByRole('row', { name: /抖音推广/ })
    const [buyer] = await Promise.all([page.context().waitForEvent('page'), row.getByRole('button', { name: '打开' }).click()])
    expect(buyer.url()).toMatch(new RegExp(`^${site.origin}/s/[A-Za-z0-9]{12}/[A-Za-z0-9]{8}$`))
    await buyer.getByRole('heading', { name: '甲号铺' }).waitFor()
    await buyer.getByText('欢迎光临，先问后拍').waitFor()
    await buyer.getByText('小甲 微信：wx-jia').waitFor()
    const card = buyer.locator('.card', { hasText: '满级好号' })
    expect(await card.locator('.price').textContent()).toBe('¥180')
    expect(await buyer.locator('.card', { hasText: '未定价号' }).locator('.price').textContent()).toBe('价格面议')
    await card.click()
    const detail = buyer.getByRole('region', { name: '账号详情' })
    await detail.getByRole('heading', { name: '满级好号' }).waitFor()
    await detail.getByRole('button', { name: '复制' }).click()
    const copied = detail.locator('.copied')
    await expect.poll(() => copied.getAttribute('data-code')).toMatch(/^[A-Za-z0-9]{10}$/)
    const code = (await copied.getAttribute('data-code'))!
    await buyer.close()

    // staff sell the account with the buyer's code (the sale dialog's call) and complete it
    const sold = await dealer.post(`/game-accounts/${accountId}/actions/sell`, { selectionCode: code, via: 'selection' })
    expect(sold.status, sold.text).toBe(200)
    expect(sold.body.sale.selectionEntryName).toBe('抖音推广')
    const done = await dealer.post(`/game-accounts/${accountId}/actions/sale-complete`, { salePrice: '180', orderNo: 'DY-1' })
    expect(done.status, done.text).toBe(200)

    await page.goto(`${service.origin}/selection/stats`)
    const entryRow = page.getByRole('table', { name: '入口统计' }).getByRole('row', { name: /抖音推广/ })
    await expect
      .poll(
        async () => {
          await page.reload()
          await entryRow.waitFor({ timeout: 5000 }).catch(() => undefined)
          return (await entryRow.count()) ? (await entryRow.getByRole('cell').allTextContents()).slice(1) : []
        },
        { timeout: 20_000 },
      )
      .toEqual(['90%', '1', '1', '1', '1', '¥180.00'])
  })
})
