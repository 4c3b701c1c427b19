// Tenant roles in Chromium: a dealer's administrator creates "仓管" with a description, ticks
// "查看工作台" (which ticks "查看库存" with it) and saves, moves the role up and down, switches it
// off and on, and cannot delete it while an employee holds it. The service is asked what it stored.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, registerTenant, signInOperator, startService, type Service } from '../support/service'

describe('tenant roles page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let dealerLogin = { username: '', password: '' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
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

  const roleList = () => page.getByRole('menu', { name: '选择角色' })
  const matrix = () => page.getByRole('table', { name: '角色权限矩阵' })
  const box = (key: string) => matrix().locator(`[data-permission-key="${key}"]`)
  const stored = async () => (await dealer.get('/role-permissions')).body

  it('creates, grants, orders, switches and keeps an assigned role', async () => {
    const before = (await stored()).roles.length
    await signInAs(page, dealerLogin, { origin: service.origin })
    await page.goto(`${service.origin}/settings/roles`)
    await roleList().getByRole('menuitem', { name: '管理员' }).waitFor()
    // the administrator's set is read-only
    await page.getByText('租户权限由超级管理员配置').waitFor()
    expect(await page.getByRole('button', { name: '保存权限' }).count()).toBe(0)

    await page.getByRole('button', { name: '新增角色' }).click()
    const dialog = page.getByRole('dialog')
    await dialog.getByText('新增角色默认没有业务权限，创建后可逐项授权').waitFor()
    await dialog.getByLabel('角色名称').fill('仓管')
    await dialog.getByLabel('角色说明').fill('负责库存与出入库')
    await dialog.getByRole('button', { name: '保存角色' }).click()
    await expect.poll(() => dialog.count()).toBe(0)

    await roleList().getByRole('menuitem', { name: '仓管' }).click()
    await page.getByText('负责库存与出入库').waitFor()
    await box('dashboard.view').click()
    await expect.poll(() => box('account.view').getAttribute('data-state')).toBe('checked')
    await page.getByRole('button', { name: '保存权限' }).click()
    await page.getByRole('status').filter({ hasText: '权限已保存' }).waitFor()
    const afterSave = await stored()
    const role = afterSave.roles.find((r: any) => r.name === '仓管')
    expect(afterSave.policies[role.id]).toEqual(['account.view', 'dashboard.view'])

    // Order: it is last; up, then down again.
    const order = async () => (await stored()).roles.map((r: any) => r.name)
    expect((await order()).at(-1)).toBe('仓管')
    if (before > 0) {
      await page.getByRole('button', { name: '上移' }).click()
      await page.getByText('角色顺序已保存').first().waitFor()
      await expect.poll(async () => (await order()).at(-2)).toBe('仓管')
      await page.getByRole('button', { name: '下移' }).click()
      await expect.poll(async () => (await order()).at(-1)).toBe('仓管')
    }
    expect(await page.getByRole('button', { name: '下移' }).isDisabled()).toBe(true)

    // Off and on again.
    await page.getByRole('button', { name: '停用角色' }).click()
    await page.getByText('此角色已停用，保留配置但不授予用户任何权限').waitFor()
    await roleList().getByRole('menuitem', { name: /仓管/ }).getByText('停用').waitFor()
    await page.getByRole('button', { name: '启用角色' }).click()
    await page.getByRole('button', { name: '停用角色' }).waitFor()
    expect((await stored()).roles.find((r: any) => r.id === role.id).enabled).toBe(true)

    // Held by an employee: the deletion is refused with the service's message.
    const dep = (await dealer.post('/departments', { name: '仓库' })).body
    const emp = await dealer.postEncrypted('/employees', {
      name: '小仓',
      departmentId: dep.id,
      username: `cang${Date.now().toString(36)}`,
      password: 'Password-1',
      roles: [role.id],
    })
    expect(emp.status).toBe(200)
    await page.getByRole('button', { name: '删除角色' }).click()
    await page.getByRole('alertdialog').getByRole('button', { name: /删除/ }).click()
    await page.getByText('该角色已分配给 1 个用户，请先移除分配').first().waitFor()
    expect((await stored()).roles.some((r: any) => r.id === role.id)).toBe(true)
  })
})
