// The service's own logs in Chromium: the operation log after the test's own writes (source
// badges, ids, the tenant and date filters, page size and second page, refresh); slow SQL opening
// at "待处理", "全部", a retest of a literal-free read and the delete of a row that cannot be
// retested; the endpoint statistics with grade badges, a keyword in any case and the grade filter.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from '../support/service'

describe('system log pages', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let operator: Client
  let tenantId = ''

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const op = await signInOperator(service)
    operator = op.client
    const boss = await registerTenant(service, operator)
    tenantId = boss.tenantId
    // The tenant's own writes: 30 dictionary items, each with its operation-log row.
    for (let i = 0; i < 30; i++) {
      const res = await boss.client.post('/dictionary-items', { id: `ch-${i}`, type: 'recovery_channel', label: `渠道${i}`, enabled: true })
      expect(res.status).toBe(200)
    }
    // And an operator's platform write after them, so both sources show on the first page.
    expect((await operator.put('/saas/sync-settings', { intervalMinutes: 30 })).status).toBe(200)
    const context = await chrome.browser.newContext({ viewport: { width: 1600, height: 1400 } })
    page = await context.newPage()
    await signInAs(page, { username: op.username, password: op.password }, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const table = (name: string) => page.getByRole('table', { name })
  const rows = (name: string) => table(name).locator('tbody tr')
  const toast = (text: string) => page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor()
  const chip = (label: string) => page.locator('[data-slot=filter-bar-chip] button', { hasText: label }).first()
  const popover = () => page.locator('[data-slot=popover-content]')

  async function openChip(label: string) {
    for (let attempt = 0; attempt < 5 && !(await popover().isVisible()); attempt++) {
      await chip(label).click()
      await popover()
        .waitFor({ state: 'visible', timeout: 2000 })
        .catch(() => undefined)
    }
  }

  it('lists the operation log, filters it by tenant and today, pages and refreshes', async () => {
    await page.goto(`${service.origin}/logs/operations`)
    await page.getByText('展示已提交的平台操作记录').waitFor()
    await rows('操作日志记录').first().waitFor()
    await table('操作日志记录').getByText('租户', { exact: true }).first().waitFor()
    await table('操作日志记录').getByText('平台', { exact: true }).first().waitFor()

    await openChip('租户 ID')
    await popover().getByRole('textbox').fill(tenantId)
    await popover().getByRole('button', { name: '确定' }).click()
    await expect.poll(async () => (await rows('操作日志记录').allInnerTexts()).every((t) => t.includes(tenantId))).toBe(true)
    expect(await rows('操作日志记录').count()).toBe(20)
    await table('操作日志记录').getByText('租户', { exact: true }).first().waitFor()

    const today = await page.evaluate(() => {
      const d = new Date()
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`
    })
    await openChip('发生时间')
    const day = popover().locator(`[data-value="${today}"]:not([data-outside-view])`).first()
    await day.click()
    await day.click()
    await expect.poll(() => page.locator('[data-slot=filter-bar]').innerText()).toContain(`${today} ~ ${today}`)

    // 30 dictionary rows and the tenant's own sign-up rows: page size 50 shows them all, 20 a page pages.
    const total = Number(
      dbExec(service, `SELECT COUNT(*) FROM operation_logs WHERE tenant_id = ${sqlText(tenantId)}`, { settle: false }).trim(),
    )
    expect(total).toBeGreaterThan(20)
    await page.getByText(`共${total}条`).waitFor()
    await page.getByRole('combobox').filter({ hasText: '20 条/页' }).click()
    await page.getByRole('option', { name: '50 条/页' }).click()
    await expect.poll(() => rows('操作日志记录').count()).toBe(total)
    await page.getByRole('combobox').filter({ hasText: '50 条/页' }).click()
    await page.getByRole('option', { name: '20 条/页' }).click()
    await expect.poll(() => rows('操作日志记录').count()).toBe(20)
    await page.getByRole('button', { name: '第 2 页' }).click()
    await expect.poll(() => rows('操作日志记录').count()).toBe(total - 20)

    // A new row appears after the refresh button.
    await page.getByRole('button', { name: '第 1 页' }).click()
    dbExec(
      service,
      `INSERT INTO operation_logs (id, source, tenant_id, operator_id, operator_name, action, result, ip, created_at)
       VALUES ('zzzz-refresh', 'tenant', ${sqlText(tenantId)}, 'u1', '', '刷新后可见的操作', 'success', '', ${sqlText(new Date().toISOString())})`,
      { settle: false },
    )
    await page.getByRole('button', { name: '刷新' }).click()
    await table('操作日志记录').getByText('刷新后可见的操作').waitFor()
  })

  it('handles slow SQL: pending first, all, retest and delete', async () => {
    const at = (s: number) => new Date(Date.now() - s * 1000).toISOString()
    const insert = (id: string, sql: string, status: string, s: number) =>
      dbExec(
        service,
        `INSERT INTO slow_sql (id, sql_template, duration_ms, result, handling_status, last_test, created_at)
         VALUES (${sqlText(id)}, ${sqlText(sql)}, 321.5, 'success', ${sqlText(status)}, '', ${sqlText(at(s))})`,
        { settle: false },
      )
    insert('e2e-sql-count', 'SELECT COUNT(*) FROM tenants', 'pending', 30)
    insert('e2e-sql-update', 'UPDATE tenants SET name = ? WHERE id = ?', 'unsupported', 20)
    insert('e2e-sql-done', 'SELECT COUNT(*) FROM games', 'processed', 10)

    await page.goto(`${service.origin}/logs/slow-sql`)
    await page.getByText(/记录超过 \d+ ms 的 SQL，保留 \d+ 小时/).waitFor()
    const list = table('慢 SQL记录')
    await list.getByText('SELECT COUNT(*) FROM tenants').waitFor()
    expect(await page.getByRole('tab', { name: '待处理' }).getAttribute('data-state')).toBe('active')
    expect(await list.getByText('UPDATE tenants SET name = ? WHERE id = ?').count()).toBe(0)
    expect(await list.getByText('SELECT COUNT(*) FROM games').count()).toBe(0)

    await page.getByRole('tab', { name: '全部' }).click()
    await list.getByText('UPDATE tenants SET name = ? WHERE id = ?').waitFor()
    await list.getByText('SELECT COUNT(*) FROM games').waitFor()

    const countRow = list.locator('tbody tr').filter({ hasText: 'SELECT COUNT(*) FROM tenants' })
    await countRow.getByRole('button', { name: '再次测试' }).click()
    await toast('未超过阈值，已自动标为已处理')
    await page.getByText(/复测完成，\d+\.\d\d ms，未超过阈值，已自动标为已处理/).waitFor()
    await countRow.getByText('已处理').waitFor()
    await countRow.getByText(/未超过阈值 · \d+\.\d\d ms/).waitFor()

    const updateRow = list.locator('tbody tr').filter({ hasText: 'UPDATE tenants SET name' })
    await updateRow.getByRole('button', { name: '删除' }).click()
    await page.getByRole('alertdialog').getByText('确认删除无法复测的记录「e2e-sql-update」？删除后无法恢复').waitFor()
    await page.getByRole('alertdialog').getByRole('button', { name: '确认删除' }).click()
    await toast('记录已删除')
    await updateRow.waitFor({ state: 'detached' })
  })

  it('shows the endpoint statistics with grades, a keyword in any case and the grade filter', async () => {
    await page.goto(`${service.origin}/logs/slow-requests`)
    await page.getByRole('tab', { name: '接口性能' }).click()
    const stats = table('接口性能')
    await page.getByText(/统计 .+ 以来的全部请求，等级按平均耗时：S 0–50ms/).waitFor()
    await stats.locator('[data-grade]').first().waitFor()
    const box = page.getByRole('textbox', { name: '关键词' })
    await box.fill('DICTIONARY')
    // the unfiltered table has dictionary rows too: wait until only they are left
    const onlyDictionary = (rows: string[]) => rows.length > 0 && rows.every((t) => t.toLowerCase().includes('/dictionary-items'))
    await expect.poll(async () => onlyDictionary(await stats.locator('tbody tr').allInnerTexts())).toBe(true)
    const upper = await stats.locator('tbody tr').allInnerTexts()
    await box.fill('dictionary')
    await expect.poll(() => stats.locator('tbody tr').allInnerTexts()).toEqual(upper)
    for (const text of upper) expect(text.toLowerCase()).toContain('/dictionary-items')
    await box.fill('')

    await openChip('等级')
    await popover()
      .getByRole('option', { name: /^S · 极速/ })
      .click()
    await expect.poll(async () => (await stats.locator('[data-grade]').allInnerTexts()).every((t) => t.startsWith('S'))).toBe(true)
  })
})
