// The platform logs in Chromium, over records made by real work against the stand-in marketplace
// with the service calling the platforms itself: a store imported from a copied browser request
// and checked, a withdrawal task and one refused by risk control. The communication log filtered
// by category with a decrypted detail (and its audit row), the risk record's sheet, the task steps
// with their details and the jump to the task's exchanges, and the store-session events.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { registerTenant, signInOperator, sqlText, startService, type Client, type Service } from '../support/service'
import { startMarket, type Market } from '../../tests/service/market'
import { ok, seed, seedAccount, seedProducts, sql, until } from '../../tests/service/tasks-fixture'

describe('platform log pages', () => {
  let service: Service
  let market: Market
  let chrome: TestBrowser
  let page: Page
  let operator: Client
  let dealer: Client
  let tenantId = ''
  let storeId = ''
  let taskCode = ''
  let gameId = ''

  // A withdrawal task of one fresh product on the store; resolves when the task has ended.
  async function withdraw(): Promise<{ code: string }> {
    const [product] = await seedProducts(market, 'pangxie', 'px_log', '101', 1)
    const account = seedAccount(service, tenantId, gameId)
    const seeded = seed(service, {
      listings: [{ tenantId, accountId: account.id, storeId, externalId: product.id, externalCode: product.code }],
    })
    const { tasks } = seed(service, {
      tasks: [
        {
          tenantId,
          type: '下架',
          createdBy: 'system',
          stores: [{ storeId, items: [{ accountId: account.id, listingId: seeded.listings[0], reason: '手动下架' }] }],
        },
      ],
    })
    await until(
      () => ok(dealer.get(`/platform-tasks/${tasks[0].id}`)),
      (d: any) => d.status === '成功' || d.status === '失败',
      40_000,
    )
    return { code: tasks[0].code }
  }

  beforeAll(async () => {
    market = await startMarket({
      seed: {
        sellers: [
          { platform: 'pangxie', account: 'px_log', password: 'px-pass-1', nickname: '日志店主', identity: 'merchant', userId: 'PX8801' },
        ],
        games: { pangxie: [{ id: '101', name: '星海远征' }] },
      },
    })
    service = await startService({
      args: [
        '--platform-requests',
        'direct',
        '--platform-url',
        `pangxie=${market.urls.pangxie}`,
        '--platform-url',
        `panzhi=${market.urls.panzhi}`,
      ],
      env: { ORV_TASK_DELAY_SCALE: '0.05' },
    })
    const op = await signInOperator(service)
    operator = op.client
    const boss = await registerTenant(service, operator)
    dealer = boss.client
    tenantId = boss.tenantId
    gameId = (
      await ok(
        operator.post('/games', {
          name: '日志游戏',
          code: 'RZYX',
          vendor: '',
          enabled: true,
          iconUrl: '',
          coverUrl: '',
          fieldSettings: {},
        }),
      )
    ).id

    // A store imported from the browser's request (登录保存), then checked (巡检有效).
    const { cookieHeader } = await market.session('pangxie', 'px_log')
    const store = await ok(
      dealer.postEncrypted('/channel-accounts/session-import', {
        accountType: 'merchant',
        channelCode: 'pangxie',
        loginAccount: '',
        storeName: '日志一店',
        curl: `curl '${market.urls.pangxie}/seller' -H 'cookie: ${cookieHeader}'`,
      }),
      201,
    )
    storeId = store.id
    sql(service, `UPDATE platform_logins SET last_check_at = NULL WHERE id = ${sqlText(storeId)}`)
    await service.runJobs()
    await until(
      () => sql(service, `SELECT COUNT(*) FROM trail_logs WHERE login_id = ${sqlText(storeId)} AND event = '巡检有效'`),
      (n) => n === '1',
    )

    taskCode = (await withdraw()).code
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/goods/off-shelf', kind: 'risk', count: 1 })
    await withdraw()
    await until(
      () => sql(service, 'SELECT COUNT(*) FROM platform_risk_records'),
      (n) => Number(n) > 0,
    )

    chrome = await launchBrowser()
    const context = await chrome.browser.newContext({ viewport: { width: 1600, height: 1000 } })
    await context.grantPermissions(['clipboard-read', 'clipboard-write'])
    page = await context.newPage()
    await signInAs(page, { username: op.username, password: op.password }, { origin: service.origin })
  }, 180_000)
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
    await market?.stop()
  })

  const table = (name: string) => page.getByRole('table', { name })
  const rows = (name: string) => table(name).locator('tbody tr')
  const sheet = () => page.getByRole('dialog')
  const toast = (text: string) => page.locator('[data-sonner-toast]', { hasText: text }).first().waitFor()
  const chip = (label: string) => page.locator('[data-slot=filter-bar-chip] button', { hasText: label }).first()
  const popover = () => page.locator('[data-slot=popover-content]')

  async function pick(label: string, option: string) {
    const choice = popover().getByRole('option', { name: option })
    for (let attempt = 0; attempt < 5 && !(await choice.isVisible()); attempt++) {
      if (!(await popover().isVisible())) await chip(label).click()
      await choice.waitFor({ state: 'visible', timeout: 2000 }).catch(() => undefined)
    }
    await choice.click()
  }

  it('lists exchanges, filters by category and shows a decrypted detail that the operation log records', async () => {
    await page.goto(`${service.origin}/logs/platform-push`)
    await rows('通信记录').first().waitFor()
    await table('通信记录').getByText('登录巡检').first().waitFor()
    await table('通信记录').getByText('下架').first().waitFor()

    await pick('类别', '登录巡检')
    await expect.poll(async () => (await rows('通信记录').allInnerTexts()).every((t) => t.includes('登录巡检'))).toBe(true)
    const row = rows('通信记录').first()
    await row.getByText('日志一店').waitFor()
    await row.getByRole('button', { name: '查看详情' }).click()

    await sheet().getByText('通信日志详情').waitFor()
    await sheet().getByText('未经登录机').waitFor()
    await sheet().getByText('已解密：Cookie').waitFor()
    const headers = await sheet().locator('section[aria-label="请求头"] pre').innerText()
    const names = headers.split('\n').map((l) => l.slice(0, l.indexOf(':')))
    expect(names).toEqual([...names].sort())
    expect(headers.toLowerCase()).toContain('cookie: ')
    expect(headers).not.toContain('[已加密]')
    await sheet().getByRole('button', { name: '复制请求头' }).click()
    await toast('已复制')
    await page.keyboard.press('Escape')

    await page.goto(`${service.origin}/logs/operations`)
    await table('操作日志记录')
      .getByText(/查看通信日志详情 .+（已解密：Cookie）/)
      .first()
      .waitFor()
  })

  it('shows the risk refusal with a direct exchange’s facts', async () => {
    await page.goto(`${service.origin}/logs/platform-risk`)
    await page.getByText('登录机代发的平台请求被风控拦截时，保存完整请求与响应').waitFor()
    const row = rows('平台风控记录').first()
    await row.getByText('/api/goods/off-shelf').waitFor()
    const note = sql(
      service,
      'SELECT e.note FROM platform_risk_records r JOIN platform_exchanges e ON e.id = r.exchange_id ORDER BY r.created_at DESC LIMIT 1',
    )
    expect(note).not.toBe('')
    await row.getByText(note).waitFor()
    await row.getByRole('button', { name: '查看详情' }).click()
    await sheet().getByText('风控日志详情').waitFor()
    await sheet().getByText('未经登录机').waitFor()
    const duration = sheet().locator('[data-slot=descriptions-item]').filter({ hasText: '耗时' }).locator('dd')
    expect(await duration.innerText()).toBe('—')
    await page.keyboard.press('Escape')
  })

  it('shows task steps with their details, jumps to the task’s exchanges, and lists the store’s session events', async () => {
    await page.goto(`${service.origin}/logs/task-steps`)
    const search = page.getByRole('textbox', { name: '任务编号' })
    await search.fill(taskCode)
    await search.press('Enter')
    await expect.poll(async () => (await rows('任务步骤').allInnerTexts()).every((t) => t.includes(taskCode))).toBe(true)
    await rows('任务步骤').filter({ hasText: '成功' }).first().waitFor()

    const withDetail = rows('任务步骤').filter({ has: page.locator('button[aria-label="查看细节"]:not([disabled])') })
    await withDetail.first().getByRole('button', { name: '查看细节' }).click()
    await sheet().getByText('步骤细节').waitFor()
    const json = await sheet().getByTestId('step-detail').innerText()
    expect(() => JSON.parse(json)).not.toThrow()
    await page.keyboard.press('Escape')

    await rows('任务步骤').first().getByRole('button', { name: '通信记录' }).click()
    await page.waitForURL((u) => u.pathname === '/logs/platform-push' && u.searchParams.get('taskCode') === taskCode)
    await expect.poll(() => page.locator('[data-slot=filter-bar]').innerText()).toContain(taskCode)
    await rows('通信记录').first().waitFor()
    await expect.poll(async () => (await rows('通信记录').allInnerTexts()).every((t) => t.includes(taskCode))).toBe(true)

    await page.goto(`${service.origin}/logs/store-sessions`)
    await table('店铺会话').getByText('登录保存').first().waitFor()
    await table('店铺会话').getByText('巡检有效').first().waitFor()
    await table('店铺会话').getByText('日志一店').first().waitFor()
  })
})
