// The task center in Chromium: a dealer on "/tasks" sees a withdrawal arrive through the change
// feed and finish without a reload, cancels a scheduled publication, retries a failed item and
// records a publication finished by hand; the operator re-issues a failed tenant task on "租户任务" and
// the dealer's task center marks it "由平台重新发起". The service runs the work with its own runners
// against the stand-in marketplace.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { registerTenant, signInOperator, startService, type Service } from '../support/service'
import { startMarket, type Market } from '../../tests/service/market'
import { createStore, ok, seed, seedAccount, seedProducts } from '../../tests/service/tasks-fixture'

describe('task center', () => {
  let service: Service
  let market: Market
  let chrome: TestBrowser
  let dealerPage: Page
  let operatorPage: Page
  let tenant: Awaited<ReturnType<typeof registerTenant>>
  let operatorLogin = { username: '', password: '' }
  let storeId = ''
  let gameId = ''

  beforeAll(async () => {
    market = await startMarket({
      seed: {
        sellers: [{ platform: 'pangxie', account: 'px_e2e', password: 'px-pass', identity: 'merchant' }],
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
    })
    const operator = await signInOperator(service)
    operatorLogin = { username: operator.username, password: operator.password }
    tenant = await registerTenant(service, operator.client, 'e2etask')
    gameId = (
      await ok(
        operator.client.post('/games', {
          name: '任务端到端游戏',
          code: 'RWDDD',
          vendor: '',
          enabled: true,
          iconUrl: '',
          coverUrl: '',
          fieldSettings: {},
        }),
      )
    ).id
    storeId = await createStore(service, tenant.client, { name: '端到端店', market, seller: 'px_e2e' })
    chrome = await launchBrowser()
    dealerPage = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
    operatorPage = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
    await signInAs(dealerPage, tenant, { origin: service.origin })
    await signInAs(operatorPage, operatorLogin, { origin: service.origin })
  }, 120_000)
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
    await market?.stop()
  })

  const row = (page: Page, code: string) => page.locator(`[data-testid="task-row"][data-task-code="${code}"]`)

  it('shows a new withdrawal arriving through the feed and finishing', async () => {
    await market.call('PUT', '/settings', { platform: 'pangxie', delistDelaySeconds: 3 })
    await dealerPage.goto(`${service.origin}/tasks`)
    await dealerPage.getByRole('tab', { name: '全部' }).click()
    await expect.poll(() => dealerPage.getByText('暂无任务，在账号管理选择账号上架后生成').isVisible(), { timeout: 15_000 }).toBe(true)
    const [product] = await seedProducts(market, 'pangxie', 'px_e2e', '101', 1)
    const account = seedAccount(service, tenant.tenantId, gameId)
    const listingId = seed(service, {
      listings: [{ tenantId: tenant.tenantId, accountId: account.id, storeId, externalId: product.id, externalCode: product.code }],
    }).listings[0]
    const [task] = seed(service, {
      tasks: [{ tenantId: tenant.tenantId, type: '下架', stores: [{ storeId, items: [{ accountId: account.id, listingId }] }] }],
    }).tasks
    // no reload: the 5 s feed brings the row, then its status moves on to 成功
    await row(dealerPage, task.code).waitFor({ timeout: 15_000 })
    await expect.poll(() => row(dealerPage, task.code).getByTestId('task-status').textContent(), { timeout: 30_000 }).toBe('成功')
    await expect.poll(() => row(dealerPage, task.code).getByTestId('task-summary').textContent()).toContain('共 1 个账号')
    // the row expands into its item
    await row(dealerPage, task.code).getByText('下架', { exact: true }).click()
    await expect.poll(() => dealerPage.getByTestId('task-item').first().textContent()).toContain(account.number)
  })

  it('shows a scheduled publication under 预约 with its countdown and cancels it', async () => {
    const account = seedAccount(service, tenant.tenantId, gameId)
    const listingId = seed(service, { listings: [{ tenantId: tenant.tenantId, accountId: account.id, storeId, listingPrice: '10.00' }] })
      .listings[0]
    const inAnHour = new Date(Date.now() + 3600_000).toISOString()
    const [task] = seed(service, {
      tasks: [
        {
          tenantId: tenant.tenantId,
          type: '上架',
          scheduledAt: inAnHour,
          stores: [{ storeId, items: [{ accountId: account.id, listingId }] }],
        },
      ],
    }).tasks
    await dealerPage.goto(`${service.origin}/tasks`)
    const scheduledTab = dealerPage.getByRole('tab', { name: '预约 1' })
    await scheduledTab.click()
    const r = row(dealerPage, task.code)
    await expect.poll(() => r.getByTestId('task-status').textContent(), { timeout: 15_000 }).toBe('预约中')
    await expect.poll(() => r.textContent()).toMatch(/预约 .* · /)
    await r.getByRole('button', { name: '取消预约' }).click()
    await dealerPage.getByRole('alertdialog').or(dealerPage.getByRole('dialog')).getByRole('button', { name: '取消预约' }).click()
    await dealerPage.locator('[data-sonner-toast]', { hasText: '已取消预约' }).first().waitFor()
    await scheduledTab.waitFor({ state: 'detached' })
    await expect.poll(() => dealerPage.getByRole('tab', { name: '进行中' }).getAttribute('aria-selected')).toBe('true')
  })

  it('retries a failed withdrawal item until it succeeds', async () => {
    await market.call('PUT', '/settings', { platform: 'pangxie', delistDelaySeconds: 0 })
    const [product] = await seedProducts(market, 'pangxie', 'px_e2e', '101', 1)
    const account = seedAccount(service, tenant.tenantId, gameId)
    const listingId = seed(service, {
      listings: [{ tenantId: tenant.tenantId, accountId: account.id, storeId, externalId: product.id, externalCode: product.code }],
    }).listings[0]
    await market.call('POST', '/faults', {
      platform: 'pangxie',
      pathPrefix: '/api/goods/off-shelf',
      kind: 'business',
      message: '商品暂不能下架',
      count: 1,
    })
    const [task] = seed(service, {
      tasks: [{ tenantId: tenant.tenantId, type: '下架', stores: [{ storeId, items: [{ accountId: account.id, listingId }] }] }],
    }).tasks
    await dealerPage.goto(`${service.origin}/tasks`)
    await dealerPage.getByRole('tab', { name: '全部' }).click()
    const r = row(dealerPage, task.code)
    await expect.poll(() => r.getByTestId('task-status').textContent(), { timeout: 30_000 }).toBe('失败')
    await r.getByText('下架', { exact: true }).click()
    const item = dealerPage.getByTestId('task-item').filter({ hasText: account.number })
    await item.getByRole('button', { name: '重试' }).click()
    await dealerPage.locator('[data-sonner-toast]', { hasText: '已重新排队' }).first().waitFor()
    await expect.poll(() => r.getByTestId('task-status').textContent(), { timeout: 30_000 }).toBe('成功')
  })

  it('records a publication finished by hand once its product number is filled in', async () => {
    const waiting = await createStore(service, tenant.client, { name: '待登录店' })
    const account = seedAccount(service, tenant.tenantId, gameId)
    const listingId = seed(service, {
      listings: [{ tenantId: tenant.tenantId, accountId: account.id, storeId: waiting, listingPrice: '10.00' }],
    }).listings[0]
    const [task] = seed(service, {
      tasks: [{ tenantId: tenant.tenantId, type: '上架', stores: [{ storeId: waiting, items: [{ accountId: account.id, listingId }] }] }],
    }).tasks
    await dealerPage.goto(`${service.origin}/tasks`)
    const r = row(dealerPage, task.code)
    await r.waitFor({ timeout: 15_000 })
    await r.getByText('上架', { exact: true }).click()
    const item = dealerPage.getByTestId('task-item').filter({ hasText: account.number })
    await expect.poll(() => item.getByTestId('item-status').textContent(), { timeout: 15_000 }).toBe('等待店铺登录')
    await item.getByRole('button', { name: '手动完成' }).click()
    const form = item.getByTestId('manual-complete')
    await form.getByText(new RegExp(`账号 ${account.number}（.+）：已在平台侧完成上架后填写平台商品信息，店铺记录记为上架中`)).waitFor()
    const toast = (text: string) => dealerPage.locator('[data-sonner-toast]', { hasText: text }).first().waitFor()
    await form.getByRole('button', { name: '手动完成' }).click()
    await toast('请填写平台商品编号')
    await form.getByLabel('平台商品编号').fill('9'.repeat(101))
    await form.getByRole('button', { name: '手动完成' }).click()
    await toast('最多 100 个字符')
    await form.getByLabel('平台商品编号').fill('PX-777')
    await form.getByRole('button', { name: '手动完成' }).click()
    await toast('已记为上架中')
    await form.waitFor({ state: 'detached' })
  })

  it('lets the operator re-issue a failed task, which the dealer sees marked', async () => {
    const account = seedAccount(service, tenant.tenantId, gameId)
    const listingId = seed(service, { listings: [{ tenantId: tenant.tenantId, accountId: account.id, storeId, listingPrice: '10.00' }] })
      .listings[0]
    // a price update of a listing without a product fails at once
    const [task] = seed(service, {
      tasks: [{ tenantId: tenant.tenantId, type: '更新商品', stores: [{ storeId, items: [{ accountId: account.id, listingId }] }] }],
    }).tasks
    await operatorPage.goto(`${service.origin}/tenant-tasks`)
    const opRow = operatorPage.getByTestId('tenant-task-row').filter({ hasText: task.code })
    await opRow.waitFor({ timeout: 15_000 })
    await expect.poll(() => opRow.textContent()).toContain('失败')
    await opRow.getByRole('button', { name: '重新发起' }).click()
    await operatorPage.getByRole('alertdialog').or(operatorPage.getByRole('dialog')).getByRole('button', { name: '重新发起' }).click()
    await operatorPage.getByText(/已重新发起 1 条，等待.*的登录机执行/).waitFor({ timeout: 10_000 })

    await dealerPage.goto(`${service.origin}/tasks`)
    await dealerPage.getByRole('tab', { name: '全部' }).click()
    await row(dealerPage, task.code).waitFor({ timeout: 15_000 })
    await expect.poll(() => row(dealerPage, task.code).textContent(), { timeout: 15_000 }).toContain('由平台重新发起')
  })
})
