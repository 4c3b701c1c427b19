// The operator's tenants page and global settings in Chromium: the operator creates "租户甲" with
// its administrator, opens its customer-service system (the binding code appears and copies),
// finds it by the end of its name and the start of its code, hides it with the status filter,
// focuses it through the query, deletes it (wrong password first) and purges it; the settings rows
// change through their dialogs and the callback shows its masked secret.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, signInOperator, startService, type Service } from '../support/service'

describe('operator pages', () => {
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
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    page = await context.newPage()
    await signInAs(page, login, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const dialog = () => page.getByRole('dialog')
  const table = () => page.getByRole('table', { name: '租户列表' })
  const toast = (text: string) => page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor()

  it('creates, edits, finds, deletes and purges a tenant', async () => {
    await page.goto(`${service.origin}/tenants`)
    await page.getByRole('button', { name: '新增租户' }).click()
    await dialog().getByLabel('租户名称').fill('租户甲')
    await dialog().getByLabel('登录账号').fill('jiaadmin')
    await dialog().getByLabel('登录密码').fill('Jia-Password-1')
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('租户已创建')
    const row = table().getByRole('row').filter({ hasText: '租户甲' })
    await row.getByText('未开通').waitFor()
    const tenant = ((await operator.get('/saas/tenants')).body.items as any[]).find((t) => t.name === '租户甲')
    await row.getByText(tenant.code).waitFor()

    // Open the customer-service system: the binding code appears and copies.
    await row.getByRole('button', { name: '编辑' }).click()
    await dialog().getByRole('switch', { name: '客服系统' }).click()
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('租户已保存')
    await row.getByText(tenant.bindingCode).waitFor()

    // The keyword runs over "name code": the end of the name, a space, the start of the code.
    await page.getByLabel('搜索租户').fill(`甲 ${tenant.code.slice(0, 4)}`)
    await row.waitFor()
    await page.getByLabel('搜索租户').fill('')
    await page.getByLabel('状态').selectOption('disabled')
    await row.waitFor({ state: 'detached' })
    await page.getByLabel('状态').selectOption('')

    // Focus by the query beats the filters; "查看全部租户" removes it.
    await page.goto(`${service.origin}/tenants?tenantId=${tenant.id}`)
    await page.getByText('已定位搜索结果').waitFor()
    expect(await table().getByRole('row').count()).toBe(2)
    await page.getByRole('button', { name: '查看全部租户' }).click()
    await page.waitForURL((u) => !u.search.includes('tenantId'))

    // The new administrator signs in elsewhere.
    const other = await chrome.browser.newContext()
    const adminPage = await other.newPage()
    await signInAs(adminPage, { username: 'jiaadmin', password: 'Jia-Password-1' }, { origin: service.origin })
    await other.close()

    // Delete: the button waits for the exact name and a password; a wrong password keeps the fields.
    await table().getByRole('button', { name: '租户甲更多操作' }).click()
    await page.getByRole('menuitem', { name: '删除' }).click()
    const confirm = dialog().getByRole('button', { name: '确认删除' })
    expect(await confirm.isDisabled()).toBe(true)
    await dialog().getByLabel('请输入租户名称确认').click()
    await dialog().getByLabel('请输入租户名称确认').fill('租户甲')
    await dialog().getByLabel('当前登录密码').click()
    await dialog().getByLabel('当前登录密码').fill('not-my-password')
    await confirm.click()
    await toast('当前登录密码不正确')
    expect(await dialog().getByLabel('当前登录密码').inputValue()).toBe('not-my-password')
    await dialog().getByLabel('当前登录密码').fill(login.password)
    await confirm.click()
    await toast('租户已移入已删除列表')

    await page.getByRole('tab', { name: '已删除' }).click()
    const deleted = page.getByRole('table', { name: '已删除租户' }).getByRole('row').filter({ hasText: '租户甲' })
    await deleted.waitFor()
    await deleted.getByRole('button', { name: '彻底删除' }).click()
    await dialog().getByLabel('请输入租户名称确认').click()
    await dialog().getByLabel('请输入租户名称确认').fill('租户甲')
    await dialog().getByLabel('当前登录密码').click()
    await dialog().getByLabel('当前登录密码').fill(login.password)
    await dialog().getByRole('button', { name: '彻底删除' }).click()
    await toast('租户已彻底删除')
    await page.getByText('没有已删除的租户').waitFor()
    const refused = await service.client().login('jiaadmin', 'Jia-Password-1')
    expect(refused.status).not.toBe(204)
  })

  it('changes the settings rows and shows the callback secret masked', async () => {
    await page.goto(`${service.origin}/settings/platform`)
    const row = (title: string) => page.locator(`[data-setting="${title}"]`)
    await row('同步间隔').getByText('20 分钟').waitFor()
    await row('同步间隔').getByRole('button', { name: '修改' }).click()
    await dialog().getByLabel('同步间隔（分钟）').fill('45')
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('同步间隔已保存')
    await row('同步间隔').getByText('45 分钟').waitFor()
    expect((await operator.get('/saas/sync-settings')).body).toEqual({ intervalMinutes: 45 })

    await row('客服系统回调').getByText('未配置，不推送').waitFor()
    await row('客服系统回调').getByRole('button', { name: '修改' }).click()
    await dialog().getByLabel('回调地址').fill('https://cs.example/hook')
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('客服系统回调已保存')
    const { secret } = (await operator.get('/saas/cs-callback')).body
    await row('客服系统回调')
      .getByText(`${secret.slice(0, 9)}••••••••`)
      .waitFor()
    await row('客服系统回调').getByRole('button', { name: '修改' }).click()
    await dialog().getByLabel('重新生成签名密钥').click()
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('客服系统回调已保存')
    const next = (await operator.get('/saas/cs-callback')).body.secret
    expect(next).not.toBe(secret)
    await row('客服系统回调')
      .getByText(`${next.slice(0, 9)}••••••••`)
      .waitFor()
  })

  it('edits the platform profile and opens registration', async () => {
    await page.goto(`${service.origin}/settings/platform-profile`)
    await page.getByText('未填写联系方式和备案号').waitFor()
    await page.getByRole('button', { name: '修改' }).click()
    await dialog().getByLabel('平台名称').fill('运营测试平台')
    await dialog().getByLabel('联系电话').fill('400-000-0000')
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('平台信息已保存')
    await page.getByText('电话：400-000-0000').waitFor()
    await page.waitForFunction(() => document.title.includes('运营测试平台'))
    await page.getByRole('switch', { name: '开放注册' }).click()
    await toast('已开放注册')
    expect((await service.client().get('/public/platform-profile')).body).toMatchObject({ name: '运营测试平台', registrationOpen: true })
    await page.getByText('租户管理员默认权限').waitFor()
  })

  it('creates a platform role and ticks its keys with their implications', async () => {
    await page.goto(`${service.origin}/settings/roles`)
    const roleButtons = page.locator('[data-role]')
    await roleButtons.first().waitFor()
    expect(await roleButtons.first().getAttribute('data-role')).toBe('super_admin')
    expect(await page.getByRole('button', { name: '保存权限' }).count()).toBe(0)
    await page.getByText('暂无自定义角色').waitFor()
    await page.getByRole('button', { name: '新增角色' }).click()
    await dialog().getByLabel('角色名称').fill('客服主管')
    await dialog().getByRole('button', { name: '保存' }).click()
    await toast('角色已创建')
    await page.getByText('已授权 0 项平台权限').waitFor()
    await page.getByLabel(/：删除租户$/).click()
    expect(await page.getByLabel(/：查看租户$/).isChecked()).toBe(true)
    await page.getByRole('button', { name: '保存权限' }).click()
    await toast('权限已保存')
    const stored = ((await operator.get('/saas/platform-roles')).body.items as any[]).find((r) => r.name === '客服主管')
    expect(stored.permissions).toEqual(['platform.tenants.delete', 'platform.tenants.view'])
  })

  it('adds a tenant role preset that tenants created afterwards receive', async () => {
    await page.goto(`${service.origin}/settings/platform-profile`)
    await page.getByRole('button', { name: '配置租户默认角色' }).click()
    await page.getByRole('button', { name: '新增默认角色' }).click()
    await page.getByRole('dialog', { name: '新增默认角色' }).getByLabel('角色名称').fill('运营预设')
    await page.getByRole('dialog', { name: '新增默认角色' }).getByRole('button', { name: '保存' }).click()
    await toast('默认角色已保存')
    await page.locator('[data-preset="运营预设"]').getByText('运营预设').click()
    await page.getByLabel(/：查看工作台$/).click()
    expect(await page.getByLabel(/：查看库存$/).isChecked()).toBe(true)
    await page.getByRole('button', { name: '保存权限' }).click()
    await toast('默认角色权限已保存')
    const stored = (await operator.get('/saas/tenant-role-defaults')).body.roles as any[]
    expect(stored.find((r) => r.name === '运营预设').permissions).toEqual(['account.view', 'dashboard.view'])
    const created = await operator.postEncrypted('/saas/tenants', {
      name: '预设后租户',
      enabled: true,
      customerService: false,
      loginUsername: 'presetboss',
      loginPassword: 'Preset-Password-1',
    })
    expect(created.status).toBe(201)
    const boss = await service.client()
    expect((await boss.login('presetboss', 'Preset-Password-1')).status).toBe(204)
    const roles = await boss.get('/role-permissions')
    expect(JSON.stringify(roles.body)).toContain('运营预设')
  })
})
