// Company settings in Chromium: the administrator edits the company name and short name and uploads
// a logo, and the header brand follows; a user holding company.view only sees the page read-only;
// "业务配置" refuses 0, 366 and 2.5 and saves 10.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, registerTenant, signInOperator, startService, type Service } from '../support/service'
import { png } from '../../tests/service/pictures'

describe('company settings pages', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let dealerLogin = { username: '', password: '' }
  const viewerLogin = { username: `viewer${Date.now().toString(36)}`, password: 'Password-1' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    dealerLogin = { username: tenant.username, password: tenant.password }
    const role = (await dealer.post('/role-permissions/roles', { name: '只看公司', description: '' })).body
    await dealer.put('/role-permissions', { policies: { [role.id]: ['company.view'] } })
    const dep = (await dealer.post('/departments', { name: '行政' })).body
    const made = await dealer.postEncrypted('/employees', { name: '只读员工', departmentId: dep.id, roles: [role.id], ...viewerLogin })
    expect(made.status).toBe(200)
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('edits the profile and the brand follows', async () => {
    await signInAs(page, dealerLogin, { origin: service.origin })
    await page.goto(`${service.origin}/settings/company`)
    await page.getByRole('textbox', { name: '公司名称', exact: true }).fill('星河游戏科技有限公司')
    await page.getByRole('textbox', { name: '公司简称', exact: true }).fill('星河')
    const chooser = page.waitForEvent('filechooser')
    await page.getByRole('button', { name: '选择图片' }).click()
    await (await chooser).setFiles({ name: 'logo.png', mimeType: 'image/png', buffer: png(600, 300) })
    await page.getByAltText('公司Logo').waitFor()
    await page.getByRole('button', { name: '保存' }).click()
    await page.getByText('公司信息已保存').first().waitFor()
    const brand = page.getByTestId('company-brand')
    await expect.poll(() => brand.getAttribute('aria-label')).toBe('星河首页')
    await expect.poll(async () => (await brand.locator('img').getAttribute('src'))?.startsWith('data:image/png;base64,')).toBe(true)
    const stored = (await dealer.get('/company')).body
    expect(stored).toMatchObject({ name: '星河游戏科技有限公司', shortName: '星河' })
    const bytes = Buffer.from(stored.logo.split(',')[1], 'base64')
    expect([bytes.readUInt32BE(16), bytes.readUInt32BE(20)]).toEqual([256, 128])
  })

  it('keeps the business setting between 1 and 365', async () => {
    await page.goto(`${service.origin}/settings/business`)
    const days = page.getByLabel('出售中等待提醒天数')
    await expect.poll(() => days.inputValue()).toBe('7')
    for (const [value, message] of [
      ['0', '最少 1 天'],
      ['366', '最多 365 天'],
      ['2.5', '须为整数'],
    ]) {
      await days.fill(value)
      await page.getByRole('alert').filter({ hasText: message }).waitFor()
    }
    await days.fill('10')
    await page.getByRole('button', { name: '保存' }).click()
    await page.getByText('已保存账号业务配置').first().waitFor()
    expect((await dealer.get('/company/account-settings')).body).toEqual({ saleWaitReminderDays: 10 })
  })

  it('is read-only with company.view alone', async () => {
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const viewer = await context.newPage()
    await signInAs(viewer, viewerLogin, { origin: service.origin })
    await viewer.goto(`${service.origin}/settings/company`)
    await expect.poll(() => viewer.getByRole('textbox', { name: '公司名称', exact: true }).inputValue()).toBe('星河游戏科技有限公司')
    expect(await viewer.getByRole('textbox', { name: '公司名称', exact: true }).getAttribute('readonly')).not.toBeNull()
    expect(await viewer.getByRole('textbox', { name: '公司名称', exact: true }).getAttribute('placeholder')).toBeNull()
    expect(await viewer.getByRole('button', { name: '保存' }).count()).toBe(0)
    expect(await viewer.getByRole('button', { name: '选择图片' }).count()).toBe(0)
    await context.close()
  })
})
