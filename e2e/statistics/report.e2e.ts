// The statistics page in Chromium against a real service: the operating report with its cards,
// trend, store shares, grouped table, column menu, exports and the sales detail; the analysis
// tabs opened from the address; and what a user without cost rights and administrator rights sees.
import { execFileSync } from 'node:child_process'
import { randomBytes, randomUUID } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, beforeEach, describe, expect, it, onTestFailed } from 'vitest'
import type { Download, Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, dbExec, registerTenant, repoRoot, signIn, signInOperator, sqlText, startService, type Service } from '../support/service'

const shots = join(repoRoot, 'test-results', 'statistics')
const dumpBin = join(repoRoot, 'build', 'bin', 'orv-sheet-dump')
const SALES = 53
const COST_KEYS = [
  'costPrice',
  'cost',
  'totalCost',
  'stockCost',
  'recoveryCost',
  'avgRecoveryCost',
  'profit',
  'profitRate',
  'profitPendingCount',
  'avgProfit',
  'salesCost',
  'grossProfit',
  'grossProfitRate',
  'avgGrossProfit',
  'netProfit',
  'expectedProfit',
  'agedCost',
  'cashflow',
  'lossCount',
  'inTransitCost',
  'recoveryUnsettled',
  'recoveryPaid',
  'recoveryPayable',
]

/** The Beijing calendar day `n` days before today, "YYYY-MM-DD". */
const beijingDay = (n: number) => new Date(Date.now() + 8 * 3600_000 - n * 86400_000).toISOString().slice(0, 10)
/** A UTC instant at noon (Beijing) of that day. */
const beijingNoon = (n: number) => `${beijingDay(n)}T04:00:00.000Z`

/** Every key of a JSON answer, at any depth, plus the `key` and `id` values that name columns, cards and rows. */
function namesIn(value: unknown, out = new Set<string>()): Set<string> {
  if (Array.isArray(value)) for (const v of value) namesIn(v, out)
  else if (value && typeof value === 'object')
    for (const [k, v] of Object.entries(value)) {
      out.add(k)
      if ((k === 'key' || k === 'id') && typeof v === 'string') out.add(v)
      namesIn(v, out)
    }
  return out
}

describe('statistics page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let tenantId = ''
  let gameId = ''
  let owner = { username: '', password: '' }
  const stores: Record<string, string> = {}

  const sql = (text: string) => dbExec(service, text, { settle: false }).trim()
  async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
    const r = await res
    expect(r.status, r.text).toBe(status)
    return r.body
  }
  const act = (id: string, action: string, body: Record<string, unknown>) =>
    ok(dealer.post(`/game-accounts/${id}/actions/${action}`, body, { 'Idempotency-Key': randomUUID() }))

  async function createAccount(login: string, cost: string, daysAgo: number) {
    const body = await ok(
      dealer.postEncrypted(
        '/game-accounts',
        { gameId, loginAccount: login, password: `pw-${login}`, sellingPrice: '300', costPrice: cost },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
    sql(
      `UPDATE game_accounts SET recovery_status = '已完成', acquired_at = ${sqlText(beijingNoon(daysAgo))} WHERE id = ${sqlText(body.id)}`,
    )
    return body.id as string
  }
  function listOn(accountId: string, store: string) {
    const id = `L${randomBytes(6).toString('hex')}`
    const ext = `P${randomBytes(4).toString('hex')}`
    sql(
      `INSERT INTO account_listings (id, tenant_id, account_id, channel_id, channel_name, store_name, store_id, external_id,
         external_code, state, review_result, created_at, updated_at)
       VALUES (${sqlText(id)}, ${sqlText(tenantId)}, ${sqlText(accountId)}, 'pangxie', '螃蟹', ${sqlText(store)},
         ${sqlText(stores[store])}, ${sqlText(ext)}, ${sqlText('SN-' + ext)}, '上架中', '审核通过', ${sqlText(new Date().toISOString())},
         ${sqlText(new Date().toISOString())});
       UPDATE game_accounts SET status = '已上架' WHERE id = ${sqlText(accountId)}`,
    )
    return id
  }
  async function sell(accountId: string, store: string, price: string, daysAgo: number, n: number) {
    const listingId = listOn(accountId, store)
    await act(accountId, 'sell', { listingId })
    await act(accountId, 'sale-complete', { salePrice: price, orderNo: `NO-${n}` })
    const at = beijingNoon(daysAgo).replace('04:00', `0${n % 8}:${String(n % 60).padStart(2, '0')}`)
    sql(`UPDATE account_sales SET completed_at = ${sqlText(at)}, sold_at = ${sqlText(at)} WHERE account_id = ${sqlText(accountId)}`)
  }
  async function download(click: () => Promise<unknown>): Promise<{ name: string; sheets: { name: string }[] }> {
    const [file] = await Promise.all([page.waitForEvent('download') as Promise<Download>, click()])
    const path = join(shots, `${randomUUID()}.xlsx`)
    await file.saveAs(path)
    const out = JSON.parse(execFileSync(dumpBin, [path], { encoding: 'utf8' }))
    expect(out.error).toBeUndefined()
    return { name: file.suggestedFilename(), sheets: out.sheets }
  }

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    const operator = (await signInOperator(service)).client
    gameId = (
      await ok(
        operator.post('/games', {
          name: '统计测试游戏',
          code: '',
          enabled: true,
          vendor: '统计厂商',
          iconUrl: '',
          coverUrl: '',
          fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
        }),
      )
    ).id
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    tenantId = tenant.tenantId
    owner = { username: tenant.username, password: tenant.password }
    for (const name of ['一号店', '二号店'])
      stores[name] = (
        await ok(
          dealer.postEncrypted('/channel-accounts', { channelCode: 'pangxie', storeName: name, distribution: { intervalSeconds: 0 } }),
          201,
        )
      ).id
    // Sales spread over the last six days on two stores, and a few accounts left in stock.
    for (let n = 0; n < SALES; n++) {
      const id = await createAccount(`stat-${n}`, String(100 + n), 6 - (n % 6))
      await sell(id, n % 3 === 0 ? '二号店' : '一号店', String(200 + n), 5 - (n % 6), n)
    }
    for (let n = 0; n < 4; n++) await createAccount(`stock-${n}`, '80', n)
    page = await (await chrome.browser.newContext({ viewport: { width: 1600, height: 1000 }, acceptDownloads: true })).newPage()
    await signInAs(page, owner, { origin: service.origin })
  }, 300_000) // fifty-odd sales through the real actions take a while on a busy machine
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })
  beforeEach((ctx) => {
    onTestFailed(async () => {
      await page?.screenshot({ path: join(shots, `failed-${ctx.task.name.slice(0, 40)}.png`), fullPage: true }).catch(() => {})
    })
  })

  const report = () => page.getByTestId('statistics-report')
  const table = () => page.getByTestId('report-table')

  it('shows the report, switches to months, keeps hidden columns over a reload and exports', async () => {
    await page.evaluate(() => localStorage.removeItem('statistics-report:hidden-columns'))
    await page.goto(`${service.origin}/statistics/report`)
    await report().locator('[data-card]').first().waitFor({ timeout: 20_000 })
    expect(
      await report()
        .locator('[data-card]')
        .evaluateAll((els) => els.map((e) => e.getAttribute('data-card'))),
    ).toEqual(['recoveryCount', 'salesAmount', 'grossProfit', 'profit', 'cashflow', 'refundAmount'])
    // Every card but the refund one (nothing refunded) changes over the week and draws its sparkline.
    expect(await report().locator('[data-card] svg linearGradient').count()).toBe(5)
    await expect.poll(() => report().locator('canvas').count(), { timeout: 15_000 }).toBeGreaterThan(0)
    const shares = page.getByTestId('store-share')
    await expect.poll(() => shares.count()).toBe(2)
    expect(await shares.first().textContent()).toContain('一号店')
    expect(await shares.first().textContent()).toMatch(/\d+\.\d%/)
    expect(await table().locator('thead tr').count()).toBe(2)
    expect(
      await table()
        .locator('[data-testid=group-header]')
        .evaluateAll((els) => els.map((e) => e.getAttribute('data-group'))),
    ).toEqual(['recovery', 'sales', 'profit', 'refund', 'stock'])
    expect(await table().locator('thead').textContent()).toContain('各店铺销售额')
    await expect.poll(() => table().locator('tbody tr[data-row]').count()).toBe(8) // seven days and the total
    await page.screenshot({ path: join(shots, 'report.png'), fullPage: true })

    await page.getByRole('tab', { name: '按月' }).click()
    const month = beijingDay(0).slice(0, 7)
    await expect.poll(() => table().locator(`tbody tr[data-row="${month}"]`).count()).toBe(1)
    expect(await table().locator('tbody tr[data-row="total"]').textContent()).toContain('合计')

    await page.getByRole('button', { name: '显示列' }).click()
    for (const item of ['退款 · 退款金额', '退款 · 退款笔数', '退款 · 赔偿金额'])
      await page.getByRole('menuitemcheckbox', { name: item }).click()
    await page.keyboard.press('Escape')
    await expect.poll(() => table().locator('[data-group=refund]').count()).toBe(0)
    await page.reload()
    await table().locator('tbody tr[data-row]').first().waitFor({ timeout: 20_000 })
    expect(await table().locator('[data-group=refund]').count()).toBe(0)
    expect(await table().locator('[data-column]').count()).toBe(17)

    const book = await download(() => page.getByRole('button', { name: '导出经营报表' }).click())
    expect(book.name).toBe(`经营报表_${beijingDay(6)}_${beijingDay(0)}_按日.xlsx`)
    expect(book.sheets.map((s) => s.name)).toEqual(['经营报表'])
  })

  it('pages through the sales detail and exports it', async () => {
    await page.goto(`${service.origin}/statistics/report`)
    await page.getByRole('button', { name: '查看出售明细' }).click({ timeout: 20_000 })
    const dialog = page.getByTestId('statistics-sales-dialog')
    const footer = dialog.getByTestId('sales-footer')
    await expect.poll(() => footer.textContent(), { timeout: 15_000 }).toBe(`共 ${SALES} 笔 · 第 1 / 2 页`)
    expect(await dialog.locator('tbody tr').count()).toBe(50)
    expect(await dialog.locator('thead th').count()).toBe(15)
    await dialog.getByRole('button', { name: '下一页' }).click()
    await expect.poll(() => footer.textContent()).toBe(`共 ${SALES} 笔 · 第 2 / 2 页`)
    expect(await dialog.locator('tbody tr').count()).toBe(SALES - 50)
    expect(await dialog.getByRole('button', { name: '下一页' }).isDisabled()).toBe(true)
    await page.keyboard.press('Escape')

    const book = await download(() => page.getByRole('button', { name: '导出出售明细' }).click())
    expect(book.name).toBe(`出售明细_${beijingDay(6)}_${beijingDay(0)}.xlsx`)
  })

  it('opens the stock tab from the address, shows the heat map and exports a shown sub-table', async () => {
    const day = (n: number) => sqlText(beijingDay(n))
    for (const n of [3, 2, 1])
      sql(
        `INSERT INTO stat_daily_holdings (tenant_id, day, game_id, recovery_employee_id, stock_count, stock_cost_cents, cost_known_count,
           listed_value_cents, listed_count) VALUES (${sqlText(tenantId)}, ${day(n)}, ${sqlText(gameId)}, '', ${10 + n}, ${1000 * n}, ${10 + n},
           ${3000 * n}, ${n})`,
      )
    await page.goto(`${service.origin}/statistics/report?tab=stock`)
    expect(await page.getByRole('tab', { name: '库存', exact: true }).getAttribute('aria-selected')).toBe('true')
    const analysis = page.getByTestId('statistics-analysis')
    await analysis.locator('[data-card]').first().waitFor({ timeout: 20_000 })
    await expect.poll(() => page.getByTestId('holdings-charts').locator('canvas').count(), { timeout: 15_000 }).toBe(2)
    const age = await analysis.locator('[data-panel=age]').boundingBox()
    const coverage = await analysis.locator('[data-panel=coverage]').boundingBox()
    expect(age && coverage && Math.abs(age.y - coverage.y) < 2 && coverage.x > age.x).toBe(true)
    await page.screenshot({ path: join(shots, 'stock.png'), fullPage: true })

    await page.getByRole('tab', { name: '销售', exact: true }).click()
    await page.getByTestId('sales-heatmap').waitFor({ timeout: 20_000 })
    expect(new URL(page.url()).searchParams.get('tab')).toBe('sales')
    expect(await page.getByTestId('sales-heatmap').locator('td[data-step]:not([data-step="0"])').count()).toBeGreaterThan(0)
    const mix = analysis.locator('[data-panel="group:mix"]')
    await mix.getByRole('tab', { name: '按店铺' }).click()
    await mix.locator('[data-table=byStore]').waitFor()
    const book = await download(() => mix.getByRole('button', { name: '导出' }).click())
    expect(book.name).toBe(`销售_按店铺_${beijingDay(6)}_${beijingDay(0)}.xlsx`)
    await page.screenshot({ path: join(shots, 'sales.png'), fullPage: true })
  })

  it('shows a user without cost or administrator rights four cards, nine columns and no cost figures', async () => {
    const roleId = `r${randomBytes(6).toString('hex')}`
    sql(
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES
       (${sqlText(roleId)}, ${sqlText(tenantId)}, ${sqlText('k' + roleId)}, '统计查看', 1, ${sqlText(JSON.stringify(['statistics.view']))},
        '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
    )
    const username = `stat${randomBytes(3).toString('hex')}`
    const password = `Pw-${randomBytes(8).toString('hex')}`
    const dept = await ok(dealer.post('/departments', { name: '统计部', parentId: '', enabled: true }))
    await ok(
      dealer.postEncrypted('/employees', { name: '查看员', enabled: true, departmentId: dept.id, username, password, roles: [roleId] }),
    )
    await signIn(service, username, password) // the first sign-in settles the account

    const context = await chrome.browser.newContext({ viewport: { width: 1600, height: 1000 } })
    const viewer = await context.newPage()
    const answers: unknown[] = []
    viewer.on('response', async (res) => {
      if (res.url().includes('/api/v1/statistics/')) answers.push(await res.json().catch(() => null))
    })
    await signInAs(viewer, { username, password }, { origin: service.origin })
    await viewer.goto(`${service.origin}/statistics/report`)
    const cards = viewer.getByTestId('statistics-report').locator('[data-card]')
    await cards.first().waitFor({ timeout: 20_000 })
    expect(await cards.evaluateAll((els) => els.map((e) => e.getAttribute('data-card')))).toEqual([
      'recoveryCount',
      'salesAmount',
      'refundAmount',
      'stockCount',
    ])
    expect(await cards.first().textContent()).not.toContain('回收价')
    expect(await viewer.getByTestId('report-table').locator('[data-column]').count()).toBe(9)
    expect(await viewer.getByRole('button', { name: '查看出售明细' }).count()).toBe(0)
    expect(await viewer.getByRole('button', { name: '导出出售明细' }).count()).toBe(0)
    await viewer.getByRole('tab', { name: '售后与财务' }).click()
    await viewer.getByTestId('statistics-analysis').locator('[data-card]').first().waitFor({ timeout: 20_000 })
    await viewer.screenshot({ path: join(shots, 'viewer.png'), fullPage: true })
    expect(answers.length).toBeGreaterThanOrEqual(2)
    const leaked = COST_KEYS.filter((k) => answers.some((a) => namesIn(a).has(k)))
    expect(leaked).toEqual([])
    await context.close()
  })
})
