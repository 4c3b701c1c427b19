// "部门与员工" in Chromium: a dealer's administrator builds two departments, one below the other,
// adds an employee with a role below the lower one, reads the counts on both nodes, filters the list
// by the role, and resets the employee's password; the employee, signed in meanwhile in another
// browser, is sent to sign-in on the next call and signs in with the new password.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { registerTenant, signIn, signInOperator, startService, type Client, type Service } from '../support/service'

describe('organisation page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let dealerLogin = { username: '', password: '' }
  let roleName = ''

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    dealerLogin = { username: tenant.username, password: tenant.password }
    roleName = `仓管${Date.now() % 10000}`
    const role = await dealer.post('/role-permissions/roles', { name: roleName, description: '' })
    expect(role.status, role.text).toBe(200)
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const departments = async () => (await dealer.get('/departments')).body.items as { id: string; name: string; parentId: string }[]
  const node = (id: string) => page.getByRole('tree', { name: '部门树' }).locator(`[data-node-id="${id}"]`)
  const pick = async (scope: ReturnType<Page['getByRole']>, label: string, option: string) => {
    await scope.getByRole('combobox', { name: label }).click()
    await page.getByRole('option', { name: option }).click()
  }

  it('builds the tree, adds an employee and resets the password', async () => {
    await signInAs(page, dealerLogin, { origin: service.origin })
    await page.goto(`${service.origin}/organization`)

    // Two departments, the second below the first.
    await page.getByRole('button', { name: '新增部门' }).click()
    let dialog = page.getByRole('dialog', { name: '新增部门' })
    await dialog.getByLabel('部门名称').fill('销售中心')
    await dialog.getByRole('button', { name: '保存' }).click()
    await expect.poll(async () => (await departments()).length).toBe(1)
    const [top] = await departments()
    await node(top.id).getByRole('button', { name: '销售中心', exact: true }).click()
    await page.getByRole('button', { name: '新增部门' }).click()
    dialog = page.getByRole('dialog', { name: '新增部门' })
    await dialog.getByLabel('部门名称').fill('一组')
    await dialog.getByRole('button', { name: '保存' }).click()
    await expect.poll(async () => (await departments()).length).toBe(2)
    const lower = (await departments()).find((d) => d.name === '一组')!
    expect(lower.parentId).toBe(top.id)

    // An employee with the role below the lower department.
    await node(lower.id).getByRole('button', { name: '一组', exact: true }).click()
    await page.getByRole('button', { name: '新增员工' }).click()
    dialog = page.getByRole('dialog', { name: '新增员工' })
    await dialog.getByLabel('员工姓名').fill('王小明')
    await dialog.getByLabel('登录账号').fill('wangxm01')
    await dialog.getByLabel('登录密码').fill('Password-1')
    await pick(dialog, '角色', roleName)
    await page.keyboard.press('Escape')
    await dialog.getByRole('button', { name: '保存' }).click()
    await page.getByText('员工已新增').first().waitFor()
    const employee = await signIn(service, 'wangxm01', 'Password-1')

    await expect.poll(() => node(lower.id).textContent()).toContain('1')
    await expect.poll(() => node(top.id).textContent()).toContain('1')
    const table = page.getByRole('table', { name: '人员列表' })
    await node(top.id).getByRole('button', { name: '销售中心', exact: true }).click()
    await table.getByText('王小明').waitFor()
    await page.getByRole('menuitem', { name: /全部人员/ }).click()
    // the tenant's administrator is listed read-only
    await table.getByText('管理员账号由超级管理员维护').waitFor()

    // Filter by the role: the administrator drops out.
    await page.getByRole('button', { name: '角色', exact: true }).click()
    await page.getByRole('option', { name: roleName }).click()
    await expect.poll(() => table.getByText('管理员账号由超级管理员维护').count()).toBe(0)
    await table.getByText('王小明').waitFor()

    // Reset the password: 7 bytes are refused in the dialog.
    await table.getByRole('row').filter({ hasText: '王小明' }).getByRole('button', { name: '重置密码' }).click()
    dialog = page.getByRole('dialog', { name: /重置 王小明 的密码/ })
    await dialog.getByLabel('新密码', { exact: true }).fill('1234567')
    await dialog.getByLabel('确认新密码').fill('1234567')
    await dialog.getByRole('button', { name: '重置密码' }).click()
    await dialog.getByText('新密码需为8–72字节').waitFor()
    await dialog.getByLabel('新密码', { exact: true }).fill('Password-2')
    await dialog.getByLabel('确认新密码').fill('Password-2')
    await dialog.getByRole('button', { name: '重置密码' }).click()
    await page.getByText('已重置王小明的密码，对方需用新密码重新登录').first().waitFor()

    // The employee's other browser is sent to sign-in; the new password works.
    expect((await employee.get('/auth/me')).status).toBe(401)
    const other = await chrome.browser.newContext({ viewport: { width: 1280, height: 800 } })
    const second = await other.newPage()
    await signInAs(second, { username: 'wangxm01', password: 'Password-2' }, { origin: service.origin })
    await other.close()
  })
})
