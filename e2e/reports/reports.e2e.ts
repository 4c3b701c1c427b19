// Report push in Chromium: a dealer's administrator switches on the daily report (the dialog opens
// because nobody is chosen), previews it and sends it now; the employee reads it through the bell
// and the notification centre; the send log shows the sending.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, dbExec, registerTenant, signInOperator, sqlText, startService, type Service } from '../support/service'

describe('report push pages', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let dealerLogin = { username: '', password: '' }
  const staffLogin = { username: `staff${Date.now().toString(36)}`, password: 'Password-1' }
  let staffId = ''

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    dealerLogin = { username: tenant.username, password: tenant.password }
    const dep = (await dealer.post('/departments', { name: '运营' })).body
    const role = (await dealer.post('/role-permissions/roles', { name: '看公司', description: '' })).body
    await dealer.put('/role-permissions', { policies: { [role.id]: ['company.view'] } })
    const made = await dealer.postEncrypted('/employees', { name: '小周', departmentId: dep.id, roles: [role.id], ...staffLogin })
    expect(made.status).toBe(200)
    staffId = made.body.id
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('switches on, previews and sends the daily report', async () => {
    await signInAs(page, dealerLogin, { origin: service.origin })
    await page.goto(`${service.origin}/settings/reports`)
    await page.getByRole('switch', { name: '日报开启状态' }).click()
    const dialog = page.getByRole('dialog', { name: '日报设置' })
    await dialog.waitFor()
    // saving without anyone is refused by the service and keeps the dialog
    await dialog.getByRole('button', { name: '保存' }).click()
    await page.getByText('开启后至少选择一个接收角色或接收人').first().waitFor()
    await dialog.getByRole('button', { name: '取消' }).click()
    // recipients through the service, as the dialog would save them
    const saved = await dealer.put('/report-subscriptions/daily', {
      enabled: true,
      sendTime: '09:00',
      roleIds: ['tenant_admin'],
      userIds: [staffId],
    })
    expect(saved.status).toBe(200)
    await page.reload()
    await page.getByText('角色：管理员').first().waitFor()
    await page.getByRole('button', { name: '预览上一周期' }).first().click()
    const preview = page.getByRole('dialog', { name: '预览' })
    await preview.getByText('按当前模板和数据生成，不会发送').waitFor()
    await preview.getByText('本期业务').waitFor()
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: '立即发送给接收人' }).first().click()
    await page.getByText('已发送给 2 人，可在通知中查看').first().waitFor()
    await page.getByRole('tab', { name: '发送日志' }).click()
    await page.getByTestId('send-log-result').filter({ hasText: '成功' }).first().waitFor()
  })

  it('lets the employee read the report through the bell and the centre', async () => {
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const staff = await context.newPage()
    await signInAs(staff, staffLogin, { origin: service.origin })
    const bell = staff.getByTestId('notification-bell')
    await expect.poll(() => bell.getAttribute('aria-label'), { timeout: 15_000 }).toBe('通知，1 条未读，0 项待办')
    await bell.click()
    await staff.getByTestId('bell-notice').first().click()
    const centre = staff.getByTestId('report-inbox')
    await centre.getByText('通知中心').waitFor()
    const body = centre.getByTestId('inbox-notice-body')
    await body.locator('h2', { hasText: '本期业务' }).waitFor()
    await body.locator('li').first().waitFor()
    await expect.poll(() => bell.getAttribute('aria-label')).toBe('通知')
    await context.close()
  })

  it('pages through 45 more notices without repeats, and opens the centre from the global search', async () => {
    const tenantId = (await dealer.get('/auth/me')).body.tenantId as string
    const rows = Array.from(
      { length: 45 },
      (_, i) =>
        `('e2e${String(i).padStart(2, '0')}', ${sqlText(staffId)}, ${sqlText(tenantId)}, 'report', 'weekly', '周报', '旧周报 ${i}', '2026年11月', '', '', ${sqlText(new Date(Date.UTC(2026, 0, 1, 0, i)).toISOString())})`,
    )
    dbExec(
      service,
      `INSERT INTO notices (id, user_id, workspace, kind, report_type, report_name, title, period_label, content_id, body, created_at) VALUES ${rows.join(', ')}`,
    )
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const staff = await context.newPage()
    await signInAs(staff, staffLogin, { origin: service.origin })
    await staff.getByTestId('notification-bell').click()
    await staff.getByRole('button', { name: '查看全部' }).click()
    const list = staff.getByTestId('report-inbox-list')
    const footer = staff.getByTestId('inbox-footer')
    const notices = staff.getByTestId('inbox-notice')
    await notices.first().waitFor()
    while ((await footer.textContent())?.trim() !== '没有更多了') {
      const before = await notices.count()
      await list.evaluate((el) => (el.scrollTop = el.scrollHeight))
      await expect.poll(async () => (await notices.count()) > before || (await footer.textContent())?.trim() === '没有更多了').toBe(true)
    }
    await expect.poll(async () => (await footer.textContent())?.trim()).toBe('没有更多了')
    const ids = await staff.getByTestId('inbox-notice').evaluateAll((els) => els.map((e) => e.getAttribute('data-notice-id')))
    expect(ids).toHaveLength(46)
    expect(new Set(ids).size).toBe(46)
    await staff.keyboard.press('Escape')

    await staff.getByRole('button', { name: '快速搜索' }).waitFor()
    await staff.keyboard.press('Control+KeyK')
    const dialog = staff.getByTestId('global-search')
    await dialog.getByRole('textbox', { name: '快速搜索' }).fill('旧周报 7')
    await dialog
      .locator('[data-group="reports"]')
      .getByRole('option', { name: /旧周报 7/ })
      .click()
    const opened = staff.locator('[data-notice-id="e2e07"]')
    await opened.getByTestId('inbox-notice-body').waitFor()
    await expect.poll(() => new URL(staff.url()).searchParams.has('reportNotice')).toBe(false)
    await context.close()
  })

  it('lets the operator edit the tenant daily template and go back to the default', async () => {
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const op = await context.newPage()
    await signInAs(op, { username: service.adminUsername, password: service.adminPassword }, { origin: service.origin })
    await op.goto(`${service.origin}/settings/reports`)
    await op.getByRole('tab', { name: '报表模板' }).click()
    await op.getByRole('button', { name: '编辑' }).first().click()
    const dialog = op.getByRole('dialog', { name: '租户日报模板' })
    await dialog.waitFor()
    const body = dialog.getByRole('textbox', { name: '正文' })
    await body.click()
    await op.keyboard.press('Control+End')
    await op.keyboard.press('Enter')
    await op.keyboard.type('今日销售 ')
    await dialog.getByRole('toolbar', { name: '正文工具条' }).getByRole('button', { name: '插入变量' }).click()
    await op.getByRole('menuitem', { name: '销售额' }).click()
    // the chip sits where the cursor was, after the typed text
    await expect.poll(() => body.locator('p', { hasText: '今日销售' }).locator('span[data-variable="salesAmount"]').count()).toBe(1)
    await op.keyboard.press('Shift+Home')
    await dialog.getByRole('button', { name: '加粗' }).click()
    await body.locator('strong', { hasText: '今日销售' }).waitFor()
    await dialog.getByTestId('report-content').getByText('今日销售 1280.00').waitFor()
    await dialog.getByRole('button', { name: '保存' }).click()
    await op.getByText('日报模板已保存').first().waitFor()
    await op.getByText('已自定义').first().waitFor()
    await op.getByRole('button', { name: '恢复默认模板' }).first().click()
    await op.getByText('「日报」将改用内置默认模板，已保存的自定义内容会被清除').waitFor()
    await op.getByRole('button', { name: '恢复默认', exact: true }).click()
    await expect.poll(() => op.getByText('已自定义').count()).toBe(0)
    await context.close()
  })
})
