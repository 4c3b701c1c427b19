// "用户管理" in Chromium: the operator creates a platform account with a platform role and a tenant
// membership (ticking "同时启用平台身份" presets the membership role from the tenant role chosen
// before), reads the badge "租户角色：…", cannot save a fixture user holding two roles until one is
// chosen, and reads "个人设置维护" on the super administrator's row.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from '../support/service'

describe('user administration page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let operator: Client
  let login = { username: '', password: '' }
  let tenantName = ''
  const T0 = "'2026-01-01T00:00:00Z'"

  function platformRole(id: string, name: string) {
    dbExec(
      service,
      `INSERT INTO platform_roles (id, role_key, name, enabled, permissions, created_at, updated_at) VALUES (${sqlText(id)}, ${sqlText(id)}, ${sqlText(name)}, 1, '["platform.catalog.view"]', ${T0}, ${T0})`,
      { settle: false },
    )
  }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const op = await signInOperator(service)
    operator = op.client
    login = { username: op.username, password: op.password }
    const tenant = await registerTenant(service, operator)
    const role = await tenant.client.post('/role-permissions/roles', { name: '客服', description: '' })
    expect(role.status, role.text).toBe(200)
    platformRole('pr-ops', '运营')
    platformRole('pr-audit', '审核')
    const list = await operator.get('/saas/users')
    tenantName = list.body.tenantOptions.find((t: any) => t.id === tenant.tenantId).name
    // a platform account holding two roles (assigned elsewhere earlier)
    const made = await operator.postEncrypted('/saas/users', {
      username: 'tworoles',
      displayName: '双角色',
      password: 'Password-1',
      role: 'platform_user',
      tenantId: '',
      roles: ['pr-ops'],
      enabled: true,
    })
    expect(made.status, made.text).toBe(200)
    dbExec(service, `INSERT INTO user_platform_roles (user_id, role_id) VALUES (${sqlText(made.body.id)}, 'pr-audit')`)
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const pick = async (label: string, option: string) => {
    await page.getByRole('dialog').getByRole('combobox', { name: label }).click()
    await page.getByRole('option', { name: option }).click()
  }

  it('creates a platform account with a membership and guards the two-role account', async () => {
    await signInAs(page, login, { origin: service.origin })
    await page.goto(`${service.origin}/users`)
    const table = page.getByRole('table', { name: '用户列表' })
    await table.getByRole('row').filter({ hasText: login.username }).getByText('个人设置维护').waitFor()

    await page.getByRole('button', { name: '新增用户' }).click()
    const dialog = page.getByRole('dialog', { name: '新增用户' })
    await dialog.getByLabel('登录账号').fill('opsmember')
    await dialog.getByLabel('姓名').fill('运营成员')
    await pick('所属租户', tenantName)
    await pick('角色', '客服')
    await dialog.getByRole('checkbox', { name: '同时启用平台身份' }).click()
    await expect.poll(() => dialog.getByRole('combobox', { name: '租户角色' }).textContent()).toContain('客服')
    await pick('平台角色', '运营')
    await dialog.getByLabel('登录密码').fill('Password-1')
    await dialog.getByRole('button', { name: '保存' }).click()
    await page.getByText('用户已创建').first().waitFor()

    const row = table.getByRole('row').filter({ hasText: 'opsmember' })
    await row.getByText('租户角色：客服').waitFor()
    await row.getByText('运营', { exact: true }).waitFor()
    const stored = (await operator.get('/saas/users')).body.items.find((u: any) => u.username === 'opsmember')
    expect(stored).toMatchObject({ role: 'platform_user', roles: ['pr-ops'], tenantRoleName: '客服' })

    // Two roles: the choice is empty and saving waits for one.
    await table.getByRole('row').filter({ hasText: 'tworoles' }).getByRole('button', { name: '编辑' }).click()
    const edit = page.getByRole('dialog', { name: '编辑用户' })
    await edit.getByText('此账号原先分配了多个角色，请明确重新选择一个角色后保存').waitFor()
    expect(await edit.getByRole('button', { name: '保存' }).isDisabled()).toBe(true)
    await pick('角色', '审核')
    await expect.poll(() => edit.getByRole('button', { name: '保存' }).isDisabled()).toBe(false)
    await edit.getByRole('button', { name: '保存' }).click()
    await page.getByText('用户已保存').first().waitFor()
    const two = (await operator.get('/saas/users')).body.items.find((u: any) => u.username === 'tworoles')
    expect(two.roles).toEqual(['pr-audit'])
  })
})
