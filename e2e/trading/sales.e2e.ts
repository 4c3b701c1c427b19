// Selling accounts from the inventory in Chromium against a real service: reserving through a
// store listing, completing with a pasted receipt, settling the order, the pending delist state,
// the recovery tab's batch settlement, after-sale handling and the relist choice of a revocation.
import { randomUUID } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFailed } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, dbExec, registerTenant, repoRoot, signInOperator, sqlText, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'trading')
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=='

describe('sales from the inventory', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let tenantId = ''
  let gameId = ''
  const stores: Record<string, string> = {}

  const sql = (text: string) => dbExec(service, text).trim()
  async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
    const r = await res
    expect(r.status, r.text).toBe(status)
    return r.body
  }
  async function account(loginAccount: string, cost = '40') {
    const body = await ok(
      dealer.postEncrypted(
        '/game-accounts',
        { gameId, loginAccount, password: `pw-${loginAccount}`, sellingPrice: '120', costPrice: cost },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
    sql(`UPDATE game_accounts SET recovery_status = '已完成' WHERE id = ${sqlText(body.id)}`)
    const detail = await ok(dealer.get(`/game-accounts/${body.id}`))
    return { id: body.id as string, number: detail.account.number as string }
  }
  function listing(accountId: string, store: string, productId: string, extra: { withdrawn?: string; state?: string } = {}) {
    const id = randomUUID()
    const withdrawn = extra.withdrawn ? `'${new Date(Date.now() - 60_000).toISOString()}'` : 'NULL'
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, external_code,
         external_id, state, review_result, withdrawn_at, withdraw_reason, created_at, updated_at)
       VALUES (${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(accountId)}, 'pangxie', '螃蟹', ${sqlText(store)},
         ${sqlText(stores[store])}, ${sqlText(`C-${productId}`)}, ${sqlText(productId)}, ${sqlText(extra.state ?? '上架中')}, '审核通过',
         ${withdrawn}, ${sqlText(extra.withdrawn ?? '')}, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')`,
    )
    return id
  }
  const listed = (id: string) => sql(`UPDATE game_accounts SET status = '已上架' WHERE id = ${sqlText(id)}`)
  const act = (id: string, action: string, body: Record<string, unknown>) =>
    ok(dealer.post(`/game-accounts/${id}/actions/${action}`, body, { 'Idempotency-Key': randomUUID() }))

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    const operator = (await signInOperator(service)).client
    gameId = (
      await ok(
        operator.post('/games', {
          name: '销售测试游戏',
          code: '',
          enabled: true,
          vendor: '',
          iconUrl: '',
          coverUrl: '',
          fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
        }),
      )
    ).id
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    tenantId = tenant.tenantId
    for (const name of ['一号店', '二号店'])
      stores[name] = (
        await ok(
          dealer.postEncrypted('/channel-accounts', { channelCode: 'pangxie', storeName: name, distribution: { intervalSeconds: 0 } }),
          201,
        )
      ).id
    await ok(dealer.post('/dictionary-items', { id: 'banned', label: '封号', type: 'after_sale_reason' }))
    await ok(dealer.post('/dictionary-items', { id: 'regret', label: '买家反悔', type: 'sale_cancel_reason' }))
    const context = await chrome.browser.newContext({
      viewport: { width: 1600, height: 900 },
      permissions: ['clipboard-read', 'clipboard-write'],
    })
    page = await context.newPage()
    await signInAs(page, { username: tenant.username, password: tenant.password }, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })
  beforeEach((ctx) => {
    onTestFailed(async () => {
      await page?.screenshot({ path: join(shots, `failed-${ctx.task.name.slice(0, 40)}.png`) }).catch(() => {})
    })
  })

  const accountsTable = () => page.getByRole('table', { name: '账号数据' })
  const salesTable = () => page.getByRole('table', { name: '销售单' })
  const afterSaleTable = () => page.getByRole('table', { name: '售后单' })
  const rowIn = (table: () => ReturnType<Page['getByRole']>, text: string) => table().locator('tr', { hasText: text })
  async function openTab(tab: string, table: () => ReturnType<Page['getByRole']>) {
    await page.goto(`${service.origin}/accounts?tab=${tab}`)
    await table().waitFor()
  }
  async function menu(row: ReturnType<Page['locator']>, number: string, item: string) {
    await row.getByRole('button', { name: `${number}更多操作` }).click()
    await page.getByRole('menuitem', { name: item }).click()
  }
  const dialog = () => page.getByRole('dialog')

  it('reserves a listed account, completes it with a pasted receipt and settles part of the order', async () => {
    const a = await account('sale-a')
    listing(a.id, '一号店', 'P-100')
    listed(a.id)

    await openTab('manage', accountsTable)
    const row = rowIn(accountsTable, a.number)
    await row.getByRole('button', { name: '转为售中' }).click()
    await expect.poll(() => dialog().getByRole('radio').first().getAttribute('aria-checked'), { timeout: 15_000 }).toBe('true')
    expect(await dialog().getByRole('radio').count()).toBe(1)
    await expect.poll(() => dialog().getByRole('radio').first().textContent()).toContain('一号店')
    await dialog().getByRole('button', { name: '转为售中' }).click()
    await expect.poll(async () => (await ok(dealer.get(`/game-accounts/${a.id}`))).account.status).toBe('出售中')

    await openTab('sales', salesTable)
    const order = rowIn(salesTable, a.number)
    await expect.poll(() => order.textContent(), { timeout: 15_000 }).toContain('待成交')
    await menu(order, a.number, '确认已售出')
    await dialog().getByLabel('出售价（元）').fill('150')
    await dialog().getByLabel('订单号').fill('ORD-1')
    await page.evaluate(async (data) => {
      const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0))
      await navigator.clipboard.write([new ClipboardItem({ 'image/png': new Blob([bytes], { type: 'image/png' }) })])
    }, PNG)
    await dialog().getByText('收款截图（可选）').click()
    await page.keyboard.press('Control+V')
    await dialog().locator('[data-slot="receipt-name"]').waitFor()
    await page.screenshot({ path: join(shots, 'complete-with-receipt.png') })
    await dialog().getByRole('button', { name: '确认已售出' }).click()
    await expect.poll(() => order.textContent(), { timeout: 15_000 }).toContain('已完成')
    const detail = await ok(dealer.get(`/game-accounts/${a.id}`))
    const sold = detail.listings.find((l: any) => l.id === detail.account.saleListingId)
    expect(sold.sale).toMatchObject({ salePrice: '150.00', orderNo: 'ORD-1' })
    expect(sold.sale.receiptScreenshotId).toBeTruthy()

    await menu(order, a.number, '结算')
    await expect.poll(() => dialog().getByLabel('结算金额（元）').inputValue()).toBe('150.00')
    await dialog().getByLabel('结算金额（元）').fill('50')
    await dialog().getByRole('button', { name: '确认结算' }).click()
    await page.getByText('已结算 1 张').first().waitFor()
    await expect.poll(() => order.textContent()).toContain('部分结算')
    await order.getByRole('button', { name: '结算记录 1' }).click()
    const records = page.locator('[data-slot="settlement-records"]')
    await expect.poll(() => records.textContent()).toContain('¥50.00')
    expect(await records.textContent()).toContain('张三')
    await page.keyboard.press('Escape')
    await order.getByRole('button', { name: `${a.number}更多操作` }).click()
    await page.getByRole('menuitem', { name: '修改订单' }).waitFor()
    expect(await page.getByRole('menuitem', { name: '撤销成交' }).count()).toBe(0)
    await page.keyboard.press('Escape')
  })

  it('sells through a selection code when two stores could sell, then cancels the sale with a reason', async () => {
    const e = await account('sale-e')
    listing(e.id, '一号店', 'P-500')
    listing(e.id, '二号店', 'P-501')
    listed(e.id)
    // The code the buyer copied for this account from the selection page.
    sql(
      `INSERT INTO selection_codes (tenant_id, code, account_id, entry_id, created_at, last_copied_at) VALUES (${sqlText(tenantId)}, 'AB12', ${sqlText(e.id)}, '', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    )

    await openTab('manage', accountsTable)
    await rowIn(accountsTable, e.number).getByRole('button', { name: '转为售中' }).click()
    await expect.poll(() => dialog().getByRole('radio').count(), { timeout: 15_000 }).toBe(2)
    expect(await dialog().getByRole('radio', { checked: true }).count()).toBe(0)
    await dialog().getByRole('button', { name: '转为售中' }).click()
    await page.getByText('请选择销售店铺').first().waitFor()
    await dialog().getByRole('tab', { name: '选号页' }).click()
    await dialog().getByLabel('选号页编码').fill('  AB12  ')
    await dialog().getByRole('button', { name: '转为售中' }).click()
    await expect.poll(async () => (await ok(dealer.get(`/game-accounts/${e.id}`))).account.status).toBe('出售中')
    const detail = await ok(dealer.get(`/game-accounts/${e.id}`))
    expect(detail.listings.find((l: any) => l.id === detail.account.saleListingId).sale.selectionCode).toBe('AB12')

    await openTab('sales', salesTable)
    const order = rowIn(salesTable, e.number)
    await expect.poll(() => order.textContent(), { timeout: 15_000 }).toContain('选号页')
    await menu(order, e.number, '取消出售')
    await dialog().getByRole('button', { name: '买家反悔' }).click()
    await dialog().getByRole('button', { name: '取消出售' }).click()
    await expect.poll(async () => (await ok(dealer.get(`/game-accounts/${e.id}`))).account.status).toBe('已上架')
  })

  it('keeps completion disabled while another store still carries the account', async () => {
    const b = await account('sale-b')
    const first = listing(b.id, '一号店', 'P-200')
    listing(b.id, '二号店', 'P-201')
    listed(b.id)
    await act(b.id, 'sell', { listingId: first })

    await openTab('recovery', accountsTable)
    const row = rowIn(accountsTable, b.number)
    await expect.poll(() => row.textContent(), { timeout: 15_000 }).toContain('待下架 1')
    expect(await row.getByRole('button', { name: '确认已售出' }).count()).toBe(0)
    await row.getByRole('button', { name: `${b.number}更多操作` }).click()
    expect(await page.getByRole('menuitem', { name: '确认已售出' }).getAttribute('aria-disabled')).toBe('true')
    await page.keyboard.press('Escape')

    await row.getByRole('button', { name: '详情' }).click()
    const complete = dialog().getByRole('button', { name: '确认已售出' })
    await complete.waitFor()
    expect(await complete.isDisabled()).toBe(true)
    await page.keyboard.press('Escape')

    const tasks = await ok(dealer.get('/platform-tasks'))
    expect(tasks.items.some((t: any) => t.type === '下架')).toBe(true)
  })

  it('settles the one settleable recovery order of three chosen rows', async () => {
    const settled = await account('rec-settled', '20')
    const noCost = await account('rec-nocost', '')
    const open = await account('rec-open', '35.50')
    await ok(dealer.post('/recovery-orders/settle', { ids: [settled.id], notes: '' }, { 'Idempotency-Key': randomUUID() }))

    await openTab('recovery', accountsTable)
    for (const a of [settled, noCost, open]) {
      const row = rowIn(accountsTable, a.number)
      await row.waitFor()
      await row.getByRole('checkbox').first().check()
    }
    await page.getByRole('button', { name: '批量操作' }).click()
    await page.getByRole('menuitem', { name: '批量结算' }).click()
    await expect.poll(() => dialog().textContent()).toContain('未结金额 ¥35.50')
    expect(await dialog().getByLabel('结算金额（元）').inputValue()).toBe('35.50')
    await dialog().getByRole('button', { name: '确认结算' }).click()
    await page.getByText('已结算 1 张').first().waitFor()
    const row = rowIn(accountsTable, open.number)
    await expect.poll(() => row.textContent()).toContain('结算记录 1')
    expect((await ok(dealer.get(`/game-accounts/${open.id}`))).account.recoverySettleStatus).toBe('已结算')
  })

  it('opens an after-sale order from a sold row and handles it in two steps', async () => {
    const c = await account('sale-c')
    const only = listing(c.id, '一号店', 'P-300')
    listed(c.id)
    await act(c.id, 'sell', { listingId: only })
    await act(c.id, 'sale-complete', { salePrice: '90', orderNo: 'ORD-C' })

    await openTab('recovery', accountsTable)
    const row = rowIn(accountsTable, c.number)
    await row.getByRole('button', { name: '转售后' }).click()
    await dialog().getByText('售后原因').waitFor()
    await dialog().getByRole('combobox').first().click()
    await page.getByRole('option', { name: '封号' }).click()
    await dialog().getByRole('button', { name: '转售后' }).click()
    await expect.poll(async () => (await ok(dealer.get(`/game-accounts/${c.id}`))).account.status).toBe('售后中')

    await openTab('after-sale', afterSaleTable)
    const order = rowIn(afterSaleTable, c.number)
    await expect.poll(() => order.textContent(), { timeout: 15_000 }).toContain('未处理')
    await menu(order, c.number, '处理售后')
    await dialog().getByText('处理方案').waitFor()
    await dialog().getByRole('button', { name: '先标记处理中' }).click()
    await expect.poll(() => dialog().getByText('处理方案').count()).toBe(0)
    await dialog().getByLabel('处理说明').fill('联系买家中')
    await dialog().getByRole('button', { name: '保存' }).click()
    await expect.poll(() => order.textContent()).toContain('处理中')

    // Handled orders are shown once their state is ticked.
    const reloaded = page.waitForResponse((r) => r.url().includes('/after-sale-orders?') && decodeURIComponent(r.url()).includes('已处理'))
    await page.getByRole('group', { name: '售后单状态' }).getByRole('checkbox', { name: '已处理' }).check()
    await reloaded
    await menu(order, c.number, '处理售后')
    await dialog().getByRole('button', { name: '解封' }).click()
    await dialog().getByRole('button', { name: '保存' }).click()
    await expect.poll(() => order.textContent()).toContain('已处理')
    expect(await order.textContent()).toContain('解封')
    expect((await ok(dealer.get(`/game-accounts/${c.id}`))).account.status).toBe('已售出')
  })

  it('shows the relist choice of a revocation per store', async () => {
    const d = await account('sale-d')
    const sale = listing(d.id, '一号店', 'P-400')
    const other = listing(d.id, '二号店', 'P-401')
    listed(d.id)
    await act(d.id, 'sell', { listingId: sale })
    sql(
      `UPDATE account_listings SET withdrawn_at = '${new Date().toISOString()}', withdraw_reason = '出售后自动下架', state = '已下架'
       WHERE id = ${sqlText(other)}`,
    )
    await act(d.id, 'sale-complete', { salePrice: '100', orderNo: 'ORD-D' })

    await openTab('recovery', accountsTable)
    const row = rowIn(accountsTable, d.number)
    await menu(row, d.number, '撤销成交')
    await dialog().getByRole('button', { name: '重新上架' }).click()
    const picker = dialog().getByRole('region', { name: '重新上架的店铺' })
    await picker.getByText('二号店').waitFor()
    const first = picker.locator('label', { hasText: '一号店' })
    const second = picker.locator('label', { hasText: '二号店' })
    await expect.poll(() => first.textContent()).toContain('原商品已有销售记录')
    expect(await first.textContent()).toContain('新建商品')
    expect(await second.getByRole('button', { name: '原商品直接上架' }).getAttribute('aria-pressed')).toBe('true')
    await second.getByRole('button', { name: '新建商品' }).click()
    expect(await second.getByRole('button', { name: '新建商品' }).getAttribute('aria-pressed')).toBe('true')
    await page.screenshot({ path: join(shots, 'relist-picker.png') })
    await page.keyboard.press('Escape')
  })
})
