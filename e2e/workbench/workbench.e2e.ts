// The workbench in Chromium against a real service: the dealer lands on it, the headline cards,
// the period tabs and the game filter, the 30-day chart, what a user without cost rights sees,
// and the team feed with its 30 s refresh, paging and account links.
import { randomBytes, randomUUID } from 'node:crypto'
import { mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it, onTestFailed } from 'vitest'
import type { BrowserContext, Page } from 'playwright-core'
import { formatMetric } from '@/kit/dashboard/metrics'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import {
  dbExec,
  registerTenant,
  repoRoot,
  signIn,
  signInOperator,
  sqlText,
  startService,
  type Client,
  type Service,
} from '../support/service'
import { createStore } from '../../tests/service/tasks-fixture'
import { account, act, listing, ok, sql, type World } from '../../tests/service/trading-fixture'

const shots = join(repoRoot, 'test-results', 'workbench')

/** Today's business day in Shanghai, as [y, m, d]. */
function shanghaiToday(): [number, number, number] {
  const t = new Date(Date.now() + 8 * 3_600_000)
  return [t.getUTCFullYear(), t.getUTCMonth(), t.getUTCDate()]
}
/** Noon in Shanghai `k` business days ago. */
function noon(k: number): string {
  const [y, m, d] = shanghaiToday()
  return new Date(Date.UTC(y, m, d - k, 4)).toISOString()
}

const KINDS = {
  salesAmount: 'money',
  grossProfit: 'money',
  netProfit: 'money',
  recoveryCount: 'count',
  cashflow: 'money',
  refundAmount: 'money',
} as const
type Key = keyof typeof KINDS
const ALL = Object.keys(KINDS) as Key[]
const PLAIN: Key[] = ['salesAmount', 'recoveryCount', 'refundAmount']

describe('the workbench', () => {
  let service: Service
  let chrome: TestBrowser
  let context: BrowserContext
  let page: Page
  let w: World
  let boss: { client: Client; username: string; password: string }
  let seller: Client
  let plain: { username: string; password: string }
  let gameB = ''
  const numbers: Record<string, { id: string; number: string }> = {}
  const signInScripts: string[] = []
  let signingIn = true

  /** An employee with only these permissions, who can also sign in through the page. */
  async function employee(keys: string[], name: string) {
    const roleId = `r${randomBytes(6).toString('hex')}`
    dbExec(
      service,
      `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES
       (${sqlText(roleId)}, ${sqlText(w.tenantId)}, ${sqlText('k' + roleId)}, ${sqlText('角色' + roleId)}, 1, ${sqlText(JSON.stringify(keys))},
        '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
      { settle: false },
    )
    const username = `emp${randomBytes(3).toString('hex')}`
    const password = `Pw-${randomBytes(8).toString('hex')}`
    const dept = await ok(boss.client.post('/departments', { name: `部门${randomBytes(2).toString('hex')}`, parentId: '', enabled: true }))
    await ok(boss.client.postEncrypted('/employees', { name, enabled: true, departmentId: dept.id, username, password, roles: [roleId] }))
    return { username, password, client: await signIn(service, username, password) }
  }

  /** An account stocked `daysAgo` with a cost (cents) in a game. */
  function stocked(key: string, daysAgo: number, costCents: number | null, game = w.gameId, extra = '') {
    const a = account(w, { costCents, status: '已上架' })
    sql(
      service,
      `UPDATE game_accounts SET stocked_at = ${sqlText(noon(daysAgo))}, acquired_at = ${sqlText(noon(daysAgo))},
         stock_since = ${Math.floor(Date.parse(noon(daysAgo)) / 1000)}, game_id = ${sqlText(game)} ${extra} WHERE id = ${sqlText(a.id)}`,
    )
    numbers[key] = a
    return a
  }

  /** Sells the account on a store and completes the sale `daysAgo`. */
  async function sold(c: Client, key: string, store: string, daysAgo: number, price: string) {
    const a = numbers[key]
    await ok(act(c, a.id, 'sell', { listingId: listing(w, a.id, store) }, randomUUID()))
    await ok(act(c, a.id, 'sale-complete', { orderNo: `NO-${a.number}`, salePrice: price }, randomUUID()))
    sql(service, `UPDATE account_sales SET completed_at = ${sqlText(noon(daysAgo))} WHERE account_id = ${sqlText(a.id)}`)
  }

  beforeAll(async () => {
    mkdirSync(shots, { recursive: true })
    service = await startService()
    chrome = await launchBrowser()
    const operator = (await signInOperator(service)).client
    const tenant = await registerTenant(service, operator)
    boss = tenant
    const game = (name: string) =>
      ok(
        operator.post('/games', {
          name,
          code: `WB${randomBytes(2).toString('hex').toUpperCase()}`,
          vendor: '',
          enabled: true,
          iconUrl: '',
          coverUrl: '',
          fieldSettings: {},
        }),
      )
    const gameA = (await game('甲游戏')).id
    gameB = (await game('乙游戏')).id
    const serverId = (
      await ok(operator.post('/game-servers', { gameId: gameA, parentId: '', name: '官服', code: '', enabled: true, selectable: true }))
    ).id
    w = {
      svc: service,
      operator,
      dealer: tenant.client,
      tenantId: tenant.tenantId,
      gameId: gameA,
      stores: {
        a: await createStore(service, tenant.client, { name: '螃蟹一店' }),
        b: await createStore(service, tenant.client, { name: '盼之一店', platform: 'panzhi' }),
        c: await createStore(service, tenant.client, { name: '螃蟹二店' }),
      },
    } as World
    seller = (await employee(['dashboard.view', 'account.view', 'account.sell'], '销售小王')).client
    plain = await employee(['dashboard.view', 'account.view'], '只看小李')

    // Twenty-two accounts entered today: one feed entry each, so the feed has a second page.
    for (let i = 0; i < 22; i++)
      await ok(
        tenant.client.postEncrypted(
          '/game-accounts',
          {
            gameId: gameA,
            serverId,
            password: 'secret-pass',
            realNameStatus: '可二次',
            loginAccount: `wb${i}-${randomBytes(3).toString('hex')}`,
          },
          { 'Idempotency-Key': randomUUID() },
        ),
      )
    stocked('a1', 0, 10000)
    stocked('a2', 3, 20000)
    stocked('b1', 10, null, gameB)
    stocked('b2', 40, 8000, gameB, ', selling_cents = 12000')
    stocked('a3', 1, 5000, gameA, ", status = '待上架'")
    stocked('fresh', 2, 9000)
    await sold(tenant.client, 'a1', w.stores.a, 0, '300.00')
    await sold(seller, 'a2', w.stores.a, 1, '150.00')
    await sold(seller, 'b1', w.stores.b, 2, '500.00')

    context = await chrome.browser.newContext({ viewport: { width: 1600, height: 1000 } })
    page = await context.newPage()
    await page.clock.install()
    page.on('request', (r) => {
      if (r.resourceType() === 'script' && signingIn) signInScripts.push(new URL(r.url()).pathname)
    })
    await signInAs(page, boss, { origin: service.origin, leave: false })
    signingIn = false
    await page.waitForURL((url) => !url.pathname.startsWith('/login'))
  })

  afterAll(async () => {
    await context?.close()
    await chrome?.close()
    await service?.cleanup()
  })

  const shotOnFailure = (name: string) =>
    onTestFailed(async () => void (await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true })))
  const cardValues = (p: Page = page) => p.locator('[data-metric] [data-slot="metric-value"]').allTextContents()
  const periodLine = (p: Page = page) => p.locator('[data-slot="period-line"]').textContent()
  const periodTab = (name: string) => page.getByRole('tablist', { name: '统计周期' }).getByRole('tab', { name })
  const board = (query: string, c: Client = boss.client) => ok(c.get(`/workbench?${query}`))
  const days = (from: string, to: string) => Math.round((Date.parse(to) - Date.parse(from)) / 86_400_000) + 1

  async function expectBoard(query: string, keys: Key[] = ALL, p: Page = page, c: Client = boss.client) {
    const d = await board(query, c)
    await expect.poll(() => cardValues(p), { timeout: 15_000 }).toEqual(keys.map((k) => formatMetric(d.metrics[k].value, KINDS[k])))
    expect(await periodLine(p)).toBe(`${d.from} 至 ${d.to} · 共 ${days(d.from, d.to)} 天 · 对比 ${d.compareFrom} 至 ${d.compareTo}`)
    return d
  }

  it('lands the dealer on the workbench with six cards, their changes and notes', async () => {
    shotOnFailure('cards')
    await page.waitForURL((url) => url.pathname === '/workbench')
    const d = await expectBoard('range=today')
    expect(await periodLine()).toMatch(/ · 共 1 天 · 对比 /)
    const sales = page.locator('[data-metric="salesAmount"]')
    expect(await sales.locator('[data-slot="metric-value"]').textContent()).toBe('¥300.00')
    const badge = sales.locator('[data-slot="metric-change"]')
    expect((await badge.textContent())?.trim()).toBe('+100.0%')
    expect(await badge.getAttribute('title')).toBe('上一周期 ¥150.00')
    expect(await badge.getAttribute('data-tone')).toBe('better')
    expect(await sales.locator('[data-slot="metric-note"]').textContent()).toBe(`成交 ${d.current.salesCount} 个`)
    expect(await page.locator('[data-metric="cashflow"] [data-slot="metric-note"]').textContent()).toBe('成交额 − 回收价 − 退款')
    expect(await page.getByText('资金占用').count()).toBe(1)
  })

  it('keeps the chart library off the sign-in page and gives the bell the to-do counters', async () => {
    expect(signInScripts.length).toBeGreaterThan(0)
    expect(signInScripts.filter((p) => /echarts/i.test(p))).toEqual([])
    await page.getByTestId('notification-bell').click()
    await expect.poll(() => page.getByTestId('notification-popover').textContent(), { timeout: 15_000 }).toContain('库存超30天')
    await page.keyboard.press('Escape')
  })

  it('follows the period tabs, a custom range and the game filter', async () => {
    shotOnFailure('periods')
    await periodTab('近7天').click()
    const week = await expectBoard('range=last7')
    expect(await periodLine()).toContain('共 7 天')
    expect(await page.locator('[data-metric="salesAmount"] [data-slot="metric-note"]').textContent()).toBe(
      `成交 ${week.current.salesCount} 个 · 今日 ¥300.00`,
    )
    await periodTab('本月').click()
    await expectBoard('range=month')
    await periodTab('自定义').click()
    const custom = await board('range=last7')
    await expectBoard(`range=custom&from=${custom.from}&to=${custom.to}`)

    await periodTab('近30天').click()
    await expectBoard('range=last30')
    await page.locator('[data-slot="filter-bar-chip"]', { hasText: '游戏' }).getByRole('button').first().click()
    await page.getByRole('option', { name: '乙游戏', exact: true }).click()
    const narrowed = await expectBoard(`range=last30&gameId=${gameB}`)
    expect(narrowed.games.map((g: { name: string }) => g.name)).toEqual(['乙游戏'])
    await expect.poll(() => page.locator('[data-testid="workbench-games"] tbody tr').allTextContents()).toHaveLength(1)
    expect(await page.locator('[data-testid="workbench-games"] tbody').textContent()).toContain('乙游戏')
    await expect
      .poll(() => page.locator('[data-testid="workbench-stock"] [data-key="stockCount"] [data-slot="summary-value"]').textContent())
      .toBe(formatMetric(narrowed.stock.stockCount, 'count'))
  })

  it('paints the 30-day chart and switches it to amounts, and to the dark palette', async () => {
    shotOnFailure('chart')
    const chart = page.locator('[data-testid="workbench-trend-chart"] [data-slot="workbench-chart"]')
    await chart.and(page.locator('[data-rendered]')).waitFor({ timeout: 20_000 })
    expect(await page.getByText('图表渲染失败').count()).toBe(0)
    expect(await chart.getByRole('img').getAttribute('aria-label')).toBe('图表：回收、成交')
    await page.getByRole('tab', { name: '金额' }).click()
    await expect.poll(() => chart.getByRole('img').getAttribute('aria-label')).toBe('图表：回收价、成交额')
    // a reload keeps the chosen view
    await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/api/v1/workbench'),
      page.getByRole('button', { name: '刷新' }).click(),
    ])
    await expect.poll(() => page.locator('[data-slot="period-line"]').count()).toBe(1)
    expect(await chart.getByRole('img').getAttribute('aria-label')).toBe('图表：回收价、成交额')
    expect(await chart.getAttribute('data-theme')).toBe('light')
    await page.evaluate(() => document.documentElement.classList.add('dark'))
    await expect.poll(() => chart.getAttribute('data-theme')).toBe('dark')
    await page.evaluate(() => document.documentElement.classList.remove('dark'))
    await page.screenshot({ path: join(shots, 'workbench.png'), fullPage: true })
  })

  it('shows a user without cost rights three cards and no cost figures', async () => {
    const other = await context.browser()!.newContext({ viewport: { width: 1600, height: 1000 } })
    const p = await other.newPage()
    try {
      await signInAs(p, plain, { origin: service.origin })
      await p.goto(`${service.origin}/workbench`)
      const me = await signIn(service, plain.username, plain.password)
      await expectBoard('range=today', PLAIN, p, me)
      expect(await p.locator('[data-metric="recoveryCount"] [data-slot="metric-note"]').textContent()).toMatch(/^\d+ 位人员参与$/)
      expect(await p.getByText('资金占用').count()).toBe(0)
      expect(await p.getByText('预计毛利').count()).toBe(0)
      expect(await p.locator('[data-testid="workbench-games"] thead').textContent()).not.toContain('毛利')
      expect(await p.locator('[data-testid="workbench-games"] thead').textContent()).not.toContain('在库资金')
      expect(await p.getByRole('tab', { name: '主销毛利' }).count()).toBe(0)
      expect(await p.getByRole('tab', { name: '被销毛利' }).count()).toBe(0)
    } finally {
      await other.close()
    }
  })

  it('feeds the team: a new sale slides in after 30 s, older entries page in, a number opens the inventory', async () => {
    shotOnFailure('feed')
    const entries = page.locator('[data-testid="workbench-activity"] [data-slot="activity-entry"]')
    await expect.poll(() => entries.count(), { timeout: 15_000 }).toBe(20)
    expect(await entries.first().textContent()).toContain('售出')

    stocked('late', 5, 7000)
    await ok(act(seller, numbers.late.id, 'sell', { listingId: listing(w, numbers.late.id, w.stores.c) }, randomUUID()))
    await ok(act(seller, numbers.late.id, 'sale-complete', { orderNo: 'NO-late', salePrice: '88.00' }, randomUUID()))
    await page.clock.fastForward(30_000)
    await expect
      .poll(() => entries.first().locator('[data-slot="activity-sentence"]').textContent(), { timeout: 15_000 })
      .toBe(`销售小王 确认 ${numbers.late.number} 在 螃蟹二店 售出`)
    expect(await entries.first().getAttribute('class')).toContain('activity-fresh')
    expect(await entries.first().textContent()).toContain('成交价 ¥88.00')

    const before = await entries.count()
    await page.getByRole('button', { name: '加载更多' }).click()
    await expect.poll(() => entries.count()).toBeGreaterThan(before)
    await expect.poll(() => page.getByRole('button', { name: '加载更多' }).count()).toBe(0)

    await entries.first().getByRole('link', { name: numbers.late.number }).click()
    await page.waitForURL((url) => url.pathname === '/accounts' || url.searchParams.get('accountId') === numbers.late.id)
  })
})
