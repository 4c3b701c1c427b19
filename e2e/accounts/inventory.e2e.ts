// The inventory page in Chromium against a real service: tabs and the status strip, the smart
// filter box and the summary, saved views, column settings, the detail dialog with editing and
// password copies, batch repricing and the dictionary shortcut of the tag filter.
import { randomUUID } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFailed } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, dbExec, registerTenant, repoRoot, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'inventory')

describe('inventory page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let login = { username: '', password: '' }
  let tenantId = ''
  const ids: Record<string, string> = {}

  async function create(loginAccount: string, sellingPrice: string, extra: Record<string, unknown> = {}) {
    const res = await dealer.postEncrypted(
      '/game-accounts',
      { gameId: gameIdRef.id, loginAccount, password: `pw-${loginAccount}`, sellingPrice, costPrice: '10', ...extra },
      { 'Idempotency-Key': randomUUID() },
    )
    expect(res.status, res.text).toBe(200)
    return res.body.id as string
  }
  const gameIdRef = { id: '' }

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    const operator = new Client(service.origin)
    expect((await operator.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect(
      (await operator.postEncrypted('/auth/change-initial-credentials', { username: 'invOps', password: '库存测试-2026' })).status,
    ).toBe(204)
    const game = await operator.post('/games', {
      name: '库存测试游戏',
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    })
    expect(game.status, game.text).toBe(200)
    gameIdRef.id = game.body.id
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    tenantId = tenant.tenantId
    login = { username: tenant.username, password: tenant.password }
    ids.a = await create('inv-a', '50')
    ids.b = await create('inv-b', '150')
    ids.c = await create('inv-c', '300', { realNameStatus: '可二次' })
    ids.d = await create('inv-d', '600')
    ids.sold = await create('inv-sold', '200')
    dbExec(service, `UPDATE game_accounts SET status = '已售出' WHERE id = '${ids.sold}'`)
    const context = await chrome.browser.newContext({
      viewport: { width: 1440, height: 900 },
      permissions: ['clipboard-read', 'clipboard-write'],
    })
    page = await context.newPage()
    await signInAs(page, login, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  // A failing step leaves a picture of the page behind (test-results/inventory/failed-*.png).
  beforeEach((ctx) => {
    onTestFailed(async () => {
      await page?.screenshot({ path: join(shots, `failed-${ctx.task.name.slice(0, 40)}.png`) }).catch(() => {})
    })
  })

  const table = () => page.getByRole('table', { name: '账号数据' })
  const rowOf = (loginAccount: string) => table().locator('tr', { hasText: loginAccount })
  const rowCount = () => table().locator('tbody tr[data-depth]').count()
  const summary = () => page.getByLabel('库存汇总')

  async function openAccounts(query = '') {
    await page.goto(`${service.origin}/accounts${query}`)
    await table().waitFor()
  }

  it('lists the stock tab, narrows by a typed price range, keeps it as a saved view', async () => {
    await openAccounts()
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(4)
    expect(await rowOf('inv-sold').count()).toBe(0)
    await expect.poll(() => summary().textContent()).toContain('库存报价1100.00')

    const box = page.getByLabel('输入筛选条件')
    await box.fill('100-500')
    await page.getByRole('option', { name: '报价 100 ~ 500' }).click()
    await expect.poll(rowCount).toBe(2)
    await expect.poll(() => summary().textContent()).toContain('库存报价450.00')
    await page.screenshot({ path: join(shots, 'stock-filtered.png') })

    await page.getByRole('button', { name: '保存当前筛选' }).click()
    await page.getByLabel('常用筛选名称').fill('中价位')
    await page.getByRole('button', { name: '保存', exact: true }).click()
    await page.getByText('已保存常用筛选「中价位」').first().waitFor()

    await page.reload()
    await table().waitFor()
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(2)
    await expect.poll(() => page.getByRole('button', { name: '中价位', exact: true }).getAttribute('aria-pressed')).toBe('true')
    // The condition shows as a chip in the box itself (not in the overflow).
    expect(await page.locator('[data-slot="account-filter-command"]').getByRole('button', { name: '清除报价' }).isVisible()).toBe(true)
    const saved = await dealer.get('/navigation/account-views')
    expect(saved.body.views).toEqual([
      expect.objectContaining({ name: '中价位', tab: 'manage', filters: expect.objectContaining({ minPrice: '100', maxPrice: '500' }) }),
    ])

    // The recovery tab does not carry the stock tab's filter.
    await page.getByRole('tab', { name: '回收管理' }).click()
    await expect.poll(() => new URL(page.url()).search).toBe('?tab=recovery')
    await expect.poll(rowCount).toBe(5)
  })

  it("adopts a link's statuses on the recovery tab and refuses to uncheck the last status", async () => {
    await openAccounts(`?statuses=${encodeURIComponent('已售出')}`)
    await expect.poll(() => new URL(page.url()).search).toBe('?tab=recovery')
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(1)
    await expect.poll(() => rowOf('inv-sold').count()).toBe(1)
    const strip = page.getByRole('group', { name: '账号状态筛选' })
    await strip.getByRole('checkbox').nth(4).click() // 已售出, the only checked one
    await page.getByText('至少保留一个状态').first().waitFor()
    expect(await strip.getByRole('checkbox').nth(4).getAttribute('data-state')).toBe('checked')
  })

  it('filters through a chip and saves a note inline', async () => {
    await page.evaluate(() => localStorage.clear())
    await openAccounts('?tab=manage')
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(4)
    await page.locator('[data-slot="filter-bar-chip"]', { hasText: '实名状态' }).getByRole('button').first().click()
    await page.getByRole('option', { name: '可二次', exact: true }).click()
    await expect.poll(rowCount).toBe(1)
    expect(await rowOf('inv-c').count()).toBe(1)
    expect(
      JSON.parse((await page.evaluate(() => Object.values(localStorage).find((v) => v.includes('realNameStatus')))) ?? '{}'),
    ).toMatchObject({
      realNameStatus: '可二次',
    })

    await rowOf('inv-c')
      .getByRole('button', { name: /^账号备注/ })
      .click()
    const note = page.getByRole('textbox', { name: '账号备注' })
    await note.fill('  急售  ')
    await note.press('Enter')
    await page.getByText('已保存备注').first().waitFor()
    await expect.poll(() => rowOf('inv-c').textContent()).toContain('急售')
    expect((await dealer.get(`/game-accounts/${ids.c}`)).body.account.notes).toBe('急售')
  })

  it('keeps a hidden column across reloads', async () => {
    await openAccounts('?tab=manage')
    const header = () => table().locator('thead th', { hasText: '手机号' }).count()
    await expect.poll(header, { timeout: 15_000 }).toBe(1)
    await page.getByRole('button', { name: '表头设置' }).click()
    await page.getByRole('dialog').getByText('手机号', { exact: true }).click()
    await expect.poll(header).toBe(0)
    await page.keyboard.press('Escape')
    await page.reload()
    await table().waitFor()
    await expect.poll(rowCount, { timeout: 15_000 }).toBeGreaterThan(0)
    expect(await header()).toBe(0)
  })

  it('opens the detail by double click, saves an edit, and copies a password once per version', async () => {
    await page.evaluate(() => localStorage.clear())
    await openAccounts('?tab=manage')
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(4)

    let reveals = 0
    page.on('request', (r) => r.url().includes('/credentials/reveal') && reveals++)
    await rowOf('inv-a').getByRole('button', { name: '复制密码' }).click()
    await page.getByText('已复制密码').first().waitFor()
    await rowOf('inv-a').getByRole('button', { name: '复制密码' }).click()
    await expect.poll(() => page.getByText('已复制密码').count()).toBeGreaterThan(0)
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe('pw-inv-a')
    expect(reveals).toBe(1)

    await rowOf('inv-a').getByText('库存测试游戏').dblclick()
    const dialog = page.getByRole('dialog', { name: '库存测试游戏' })
    await dialog.getByRole('button', { name: '编辑', exact: true }).click()
    const price = dialog.locator('[data-field="sellingPrice"] input')
    await price.fill('77')
    await dialog.getByRole('button', { name: '保存资料' }).click()
    await page.getByText('已保存资料').first().waitFor()
    await page.screenshot({ path: join(shots, 'detail.png') })
    await page.keyboard.press('Escape')
    await expect.poll(() => rowOf('inv-a').textContent()).toContain('77.00')

    // The account changed (new version): the next copy asks the service again.
    await rowOf('inv-a').getByRole('button', { name: '复制密码' }).click()
    await expect.poll(() => reveals).toBe(2)

    // The row menu mounts on first use and copies the product text.
    await rowOf('inv-a').getByRole('button', { name: 'A00001更多操作' }).click()
    await page.getByRole('menuitem', { name: '复制商品详情' }).click()
    await page.getByText('已复制标题和描述').first().waitFor()

    // A link with an account opens its detail; closing it takes the account out of the address.
    await page.goto(`${service.origin}/accounts?tab=manage&accountId=${ids.b}`)
    const linked = page.getByRole('dialog', { name: '库存测试游戏' })
    await expect.poll(() => linked.textContent(), { timeout: 15_000 }).toContain('inv-b')
    await page.keyboard.press('Escape')
    await expect.poll(() => new URL(page.url()).search).toBe('?tab=manage')
  })

  it('reprices three rows by percent and reports the stale one', async () => {
    await openAccounts('?tab=manage')
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(4)
    for (const l of ['inv-b', 'inv-c', 'inv-d']) await rowOf(l).getByRole('checkbox').click()
    // inv-d changes behind the page's back.
    const detail = await dealer.get(`/game-accounts/${ids.d}`)
    const changed = await dealer.encrypted('PATCH', `/game-accounts/${ids.d}`, { notes: '别处改过' })
    expect(changed.status, changed.text).toBe(200)
    expect(detail.status).toBe(200)
    await page.getByRole('button', { name: '批量操作' }).click()
    await page.getByRole('menuitem', { name: '改价' }).click()
    const dialog = page.getByRole('dialog', { name: '批量改价' })
    await dialog.getByText('按百分比').click()
    await dialog.locator('[data-field="priceValue"] input').fill('-5')
    await dialog.getByRole('button', { name: '执行批量修改' }).click()
    await dialog.getByText('成功 2 个，失败 1 个').waitFor()
    await expect.poll(() => dialog.textContent()).toContain('账号已被他人修改，请刷新后重试')
    await page.screenshot({ path: join(shots, 'batch.png') })
    await dialog.getByRole('button', { name: '完成' }).click()
    expect((await dealer.get(`/game-accounts/${ids.b}`)).body.account.sellingPrice).toBe('142.50')

    await page.getByRole('button', { name: '按分发标签改价' }).click()
    await expect.poll(() => dialog.locator('button', { hasText: '勾选的 0 个账号' }).isDisabled()).toBe(true)
  })

  it('shows a user without the cost key no cost column, option or margin bar', async () => {
    const roleId = `r${randomUUID().slice(0, 8)}`
    const keys = JSON.stringify(['account.view', 'account.create', 'account.edit', 'account.credentials'])
    dbExec(
      service,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${tenantId}', 'clerk', '录入员', 1, '${keys}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    )
    const dept = await dealer.post('/departments', { name: '收号部', parentId: '', enabled: true })
    const clerk = { username: `clerk${randomUUID().slice(0, 6)}`, password: `Pw-${randomUUID().slice(0, 12)}` }
    const emp = await dealer.postEncrypted('/employees', {
      name: '录入员',
      enabled: true,
      departmentId: dept.body.id,
      roles: [roleId],
      ...clerk,
    })
    expect(emp.status, emp.text).toBe(200)
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const clerkPage = await context.newPage()
    await signInAs(clerkPage, clerk, { origin: service.origin })
    await clerkPage.goto(`${service.origin}/accounts`)
    const clerkTable = clerkPage.getByRole('table', { name: '账号数据' })
    await expect.poll(() => clerkTable.locator('tbody tr[data-depth]').count(), { timeout: 15_000 }).toBeGreaterThan(0)
    const heads = await clerkTable.locator('thead th').allTextContents()
    expect(heads.join('|')).toContain('报价')
    for (const title of ['回收价', '利润', '预估毛利']) expect(heads.map((h) => h.trim())).not.toContain(title)
    expect(await clerkTable.locator('[data-slot="margin-bar"]').count()).toBe(0)
    await clerkPage.getByRole('button', { name: '表头设置' }).click()
    const settings = clerkPage.getByRole('dialog')
    await settings.getByText('报价', { exact: true }).waitFor()
    expect(await settings.getByText('回收价', { exact: true }).count()).toBe(0)
    expect(await clerkPage.getByLabel('库存汇总').textContent()).not.toContain('库存回收价')
    await context.close()
  })

  it('paints a hundred rows and keeps the chosen page size for the user and tab', async () => {
    for (let i = 0; i < 100; i++) await create(`bulk-${String(i).padStart(3, '0')}`, String(100 + i), { notes: i % 3 ? '' : '老客户回收' })
    await page.evaluate(() => localStorage.clear())
    await openAccounts('?tab=manage')
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(20)
    await page.getByRole('combobox').filter({ hasText: '20 条/页' }).click()
    await page.getByRole('option', { name: '100 条/页' }).click()
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(100)
    await page.screenshot({ path: join(shots, 'stock-100.png') })
    await page.reload()
    await table().waitFor()
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(100)
    // The recovery tab keeps its own size.
    await page.getByRole('tab', { name: '回收管理' }).click()
    await expect.poll(rowCount, { timeout: 15_000 }).toBe(20)
  })

  it('opens the dictionary from the account-tag filter and offers a new tag afterwards', async () => {
    await openAccounts('?tab=manage')
    await page.getByRole('button', { name: '更多筛选' }).click()
    await page.locator('[data-slot="filter-bar-chip"]', { hasText: '账号标签' }).getByRole('button').first().click()
    await page.getByText('管理标签和渠道').click()
    const dict = page.getByRole('dialog', { name: '管理标签和渠道' })
    await expect.poll(() => dict.getByRole('tab', { name: '账号标签' }).getAttribute('data-state'), { timeout: 15_000 }).toBe('active')
    await dict.getByRole('button', { name: '新增' }).click()
    const editor = page.getByRole('dialog').filter({ hasText: '标识' }).last()
    await editor.getByLabel('标识').fill('vip')
    await editor.getByLabel('名称').fill('贵宾号')
    await editor.getByRole('button', { name: '保存' }).click()
    await dict.getByText('贵宾号').waitFor()
    await page.keyboard.press('Escape')
    await expect.poll(() => dict.count()).toBe(0)
    await page.locator('[data-slot="filter-bar-chip"]', { hasText: '账号标签' }).getByRole('button').first().click()
    await expect.poll(() => page.getByText('贵宾号').count(), { timeout: 15_000 }).toBeGreaterThan(0)
    expect(tenantId).not.toBe('')
  })
})
