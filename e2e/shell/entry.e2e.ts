// Entry pages and the signed-in shell, in Chromium against a real service from a fresh data folder.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import type { BrowserContext, Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { repoRoot, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'shell')
const viewport = { width: 1280, height: 800 }

describe('entry pages and the signed-in shell', () => {
  let service: Service
  let chrome: TestBrowser
  let operatorContext: BrowserContext
  let operator: Page
  const newOperator = { username: 'opsLead', password: '新的密码-2026' }
  const dealer = { username: 'dealer.one', password: 'dealer-pass-1', company: '星河数码工作室' }

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    operatorContext = await chrome.browser.newContext({ viewport })
    operator = await operatorContext.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const signIn = (page: Page, username: string, password: string, remember = true) =>
    signInAs(page, { username, password }, { origin: service.origin, remember, leave: false })

  async function navLabels(page: Page): Promise<string[]> {
    const nav = page.getByTestId('app-nav')
    await nav.waitFor()
    return (await nav.locator('[data-nav-path]').allInnerTexts()).map((t) => t.trim())
  }

  it('makes the operator replace the initial credentials, then lands in the platform workspace', async () => {
    await operator.goto(`${service.origin}/login`)
    await operator.getByText('服务连接正常').waitFor()
    await operator.getByText('验证登录状态').waitFor({ state: 'hidden' })
    await operator.waitForTimeout(1500) // the showcase figures finish counting up
    await operator.screenshot({ path: join(shots, 'login-1280x800.png') })

    await operator.getByRole('button', { name: '登录', exact: true }).click()
    await expect.poll(() => operator.getByRole('alert').innerText()).toBe('请输入登录账号')

    await signIn(operator, service.adminUsername, service.adminPassword)
    await operator.waitForURL(/\/change-initial-credentials/)
    await operator.fill('#credentials-username', service.adminUsername)
    await operator.fill('#credentials-password', newOperator.password)
    await operator.fill('#credentials-confirmPassword', newOperator.password)
    await operator.getByRole('button', { name: '保存并进入工作台' }).click()
    await expect.poll(() => operator.getByTestId('credentials-error-username').innerText()).toBe('请设置与初始账号不同的新账号')

    await operator.fill('#credentials-username', newOperator.username)
    await operator.getByRole('button', { name: '保存并进入工作台' }).click()
    await operator.waitForURL(/\/tenants/)
    const labels = await navLabels(operator)
    expect(labels).toContain('租户管理')
    expect(labels).not.toContain('账号管理')
    await operator.getByTestId('workbench-header').getByText('平台后台').first().waitFor()
    // Chinese text is drawn with the bundled Noto Sans SC
    const notoLoaded = await operator.evaluate(async () => {
      await document.fonts.ready
      return [...document.fonts].some((f) => f.family.replace(/["']/g, '') === 'Noto Sans SC' && f.status === 'loaded')
    })
    expect(notoLoaded).toBe(true)
    await operator.screenshot({ path: join(shots, 'layout-platform-1280x800.png') })
  })

  it('lets a dealer register once the operator opens registration, and lands in the tenant workspace', async () => {
    const context = await chrome.browser.newContext({ viewport })
    const page = await context.newPage()
    await page.goto(`${service.origin}/register`)
    await page.getByText('平台暂未开放注册，请联系平台开通账号').waitFor()
    await page.goto(`${service.origin}/login`)
    await page.getByText('服务连接正常').waitFor()
    expect(await page.getByText('没有账号？免费注册').count()).toBe(0)

    const status = await operator.evaluate(async () => {
      const current = await (await fetch('/api/v1/saas/platform-profile', { credentials: 'include' })).json()
      const res = await fetch('/api/v1/saas/platform-profile', {
        method: 'PUT',
        credentials: 'include',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ ...current, registrationOpen: true }),
      })
      return res.status
    })
    expect(status).toBeLessThan(300)

    await page.goto(`${service.origin}/login`)
    await page.getByText('没有账号？免费注册').click()
    await page.waitForURL(/\/register/)
    await page.fill('#register-companyName', dealer.company)
    await page.fill('#register-contactName', '王五')
    await page.fill('#register-phone', '12800138000')
    await page.fill('#register-username', dealer.username)
    await page.fill('#register-password', dealer.password)
    await page.fill('#register-confirmPassword', dealer.password)
    await page.getByRole('button', { name: '注册并登录' }).click()
    await expect.poll(() => page.getByRole('alert').innerText()).toBe('请输入 11 位手机号')
    await page.fill('#register-phone', '13800138000')
    await page.getByRole('button', { name: '注册并登录' }).click()
    await page.waitForURL(/\/workbench/)
    const labels = await navLabels(page)
    expect(labels).toContain('工作台')
    expect(labels).toContain('账号管理')
    await expect.poll(() => page.getByTestId('company-brand').innerText()).toContain(dealer.company)
    await context.close()
  })

  it('lets a user with two workspaces choose, and a switch resets menus and page tabs', async () => {
    await operator.goto(`${service.origin}/select-workspace`)
    const cards = operator.getByTestId('workspace-card')
    await expect.poll(() => cards.count()).toBe(2)
    await operator.getByText('验证登录状态').waitFor({ state: 'hidden' })
    await operator.screenshot({ path: join(shots, 'select-workspace-1280x800.png') })

    await cards.filter({ hasText: dealer.company }).getByRole('button', { name: '进入租户工作台' }).click()
    await operator.waitForURL(/\/workbench/)
    expect(await navLabels(operator)).toContain('账号管理')
    await operator.getByTestId('app-nav').locator('[data-nav-path="/accounts"]').click()
    await operator.waitForURL(/\/accounts/)
    const layout = operator.getByTestId('workbench-layout')
    await expect.poll(() => layout.getAttribute('data-page-tabs')).toBe('/accounts')
    await operator.screenshot({ path: join(shots, 'layout-tenant-1280x800.png') })

    await operator.getByRole('button', { name: '返回平台后台' }).click()
    await operator.getByText('切换将关闭当前页面，未保存的修改将丢失').waitFor()
    await operator.getByRole('button', { name: '返回平台' }).click()
    await operator.waitForURL(/\/tenants/)
    // the tenant's pages are gone; only the platform landing page is kept
    await expect.poll(() => layout.getAttribute('data-page-tabs')).toBe('/tenants')
    const labels = await navLabels(operator)
    expect(labels).toContain('租户管理')
    expect(labels).not.toContain('账号管理')
  })

  it('signs out to the sign-in page and offers the remembered name', async () => {
    await operator.getByTestId('user-menu').click()
    await operator.getByTestId('sign-out').click()
    await operator.waitForURL(/\/login/)
    await signIn(operator, newOperator.username, newOperator.password)
    await operator.waitForURL(/\/tenants/)
    await operator.getByTestId('user-menu').click()
    await operator.getByTestId('sign-out').click()
    await operator.waitForURL(/\/login/)
    await operator.getByText('服务连接正常').waitFor()
    expect(await operator.inputValue('#login-username')).toBe(newOperator.username)
    await operator.fill('#login-username', '')
    await operator.click('#login-username')
    const list = operator.getByRole('listbox', { name: '最近登录账号' })
    await list.waitFor()
    expect(await list.getByRole('option').allInnerTexts()).toContain(newOperator.username)
  })
})
