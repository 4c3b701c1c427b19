// The store page in Chromium: a store imported from a pasted cURL request, a
// store created for the login machine whose guide turns "登录成功" once the
// machine captures the session, disabling and enabling, deleting a disabled
// store, and the operator's tenant accounts opened from a link and reset.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { dbExec, registerTenant, signInOperator, sqlText, startService, type Client, type Service } from '../support/service'
import { connectAgent, pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'

describe('store page', () => {
  let service: Service
  let market: Market
  let chrome: TestBrowser
  let page: Page
  let operator: Client
  let boss: Awaited<ReturnType<typeof registerTenant>>
  let operatorLogin = { username: '', password: '' }

  beforeAll(async () => {
    market = await startMarket({
      seed: {
        sellers: [
          { platform: 'pangxie', account: 'px_curl', password: 'pw-1', identity: 'merchant', userId: 'PX3001' },
          { platform: 'pangxie', account: 'px_agent', password: 'pw-2', identity: 'personal', userId: 'PX3002' },
        ],
      },
    })
    service = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    const op = await signInOperator(service)
    operator = op.client
    operatorLogin = { username: op.username, password: op.password }
    boss = await registerTenant(service, operator)
    chrome = await launchBrowser()
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
    await market?.stop()
  })

  const dialog = () => page.getByRole('dialog')
  const card = (title: string) =>
    page.getByTestId('store-card').filter({ has: page.getByTestId('store-title').getByText(title, { exact: true }) })

  it('imports a store from a pasted request, signs one in on the login machine, disables, enables and deletes', async () => {
    await signInAs(page, { username: boss.username, password: boss.password }, { origin: service.origin })
    await page.goto(`${service.origin}/stores`)
    await page.getByText('暂无店铺').waitFor()

    // Import: the browser's request as copied (bash form).
    const { cookieHeader } = await market.session('pangxie', 'px_curl')
    await page.getByRole('button', { name: '新增店铺' }).click()
    await dialog().getByText('添加店铺').first().waitFor()
    await dialog().getByText('登录态导入').click()
    await dialog().getByLabel('店铺名称').fill('导入一店')
    await dialog()
      .getByLabel('登录态 cURL')
      .fill(`curl '${market.urls.pangxie}/seller' \\\n  -H 'accept: */*' \\\n  -H 'cookie: ${cookieHeader}'`)
    await dialog().getByRole('button', { name: '测试登录态' }).click()
    await page.getByText('登录态有效，平台用户 ID PX3001').waitFor()
    await dialog().getByRole('button', { name: '导入' }).click()
    await page.getByText('已导入导入一店，登录态有效').waitFor()
    await expect.poll(() => dialog().count()).toBe(0)
    await card('导入一店').getByText('已登录').waitFor()
    await card('导入一店').getByText('平台身份 PX3001').waitFor()

    // A store for the login machine: the guide opens at once and follows the sign-in.
    await page.getByRole('button', { name: '新增店铺' }).click()
    await dialog().getByText('个人身份').click()
    await dialog().getByLabel('店铺名称').fill('登录机店')
    await dialog().getByRole('button', { name: '添加并去登录' }).click()
    await page.getByText('登录登录机店').waitFor()
    await page.getByText('等待登录完成').waitFor()
    const stores = (await boss.client.get('/channel-accounts')).body.items as Array<{ id: string; storeName: string }>
    const storeId = stores.find((s) => s.storeName === '登录机店')!.id
    const device = await pairDevice(service, boss, 'pc-e2e')
    const agent = await connectAgent(service, device.token)
    try {
      agent.send({ t: 'login.started', loginId: storeId })
      agent.send({
        t: 'login.captured',
        id: `m-${randomBytes(3).toString('hex')}`,
        loginId: storeId,
        platform: 'pangxie',
        cookies: [
          { name: 'px_sid', value: 'captured', domain: '127.0.0.1', path: '/', expires: 0, secure: false, httpOnly: true, sameSite: 'Lax' },
        ],
        userAgent: 'Mozilla/5.0',
        externalUserId: 'PX3002',
        identity: 'personal',
        nickname: '',
        exchanges: [],
      })
      await agent.next('login.saved')
    } finally {
      agent.close()
    }
    await page.getByText('登录成功').waitFor({ timeout: 10_000 })
    await page.getByText('平台用户 ID PX3002，现在可以用这个店铺上架了').waitFor()
    await page.getByRole('button', { name: '完成' }).click()
    await card('登录机店').getByText('已登录').waitFor()

    // Disable (confirmed), enable (no confirmation), delete the disabled store.
    await card('登录机店').getByRole('switch').click()
    await page.getByText('停用后不能再上架到该店铺，自动任务停止并清除登录；平台上已有商品不会下架').waitFor()
    await page.getByRole('button', { name: '停用', exact: true }).click()
    await page.getByText('已停用螃蟹').first().waitFor()
    await card('登录机店').getByText('已停用').waitFor()
    await card('导入一店').getByRole('button', { name: '导入一店更多操作' }).click()
    await page.getByRole('menuitem', { name: '删除（请先停用）' }).waitFor()
    await page.keyboard.press('Escape')
    await card('登录机店').getByRole('switch').click()
    await page.getByText('已启用螃蟹，请重新登录店铺').waitFor()
    await card('登录机店').getByText('未登录').waitFor()
    await card('登录机店').getByRole('switch').click()
    await page.getByRole('button', { name: '停用', exact: true }).click()
    await card('登录机店').getByText('已停用').waitFor()
    await card('登录机店').getByRole('button', { name: '登录机店更多操作' }).click()
    await page.getByRole('menuitem', { name: '删除', exact: true }).click()
    await page.getByText('删除后不能恢复；有上架、任务或同步记录的店铺只能停用').waitFor()
    await page.getByRole('button', { name: '确认删除' }).click()
    await page.getByText('已删除螃蟹').waitFor()
    await expect.poll(() => card('登录机店').count()).toBe(0)
    expect((await boss.client.get('/channel-accounts')).body.total).toBe(1)
  })

  it('lets the operator open the tenant accounts from a link and reset one without clearing tasks', async () => {
    const now = new Date().toISOString()
    const game = (
      await operator.post('/games', {
        name: '复位游戏',
        code: 'FW1',
        vendor: '',
        enabled: true,
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      })
    ).body.id
    dbExec(
      service,
      `INSERT INTO game_accounts (id, tenant_id, number, number_seq, created_at, updated_at, game_id, login_account, login_norm, status)
       VALUES ('E2E1', ${sqlText(boss.tenantId)}, 'E2E-0001', 1, ${sqlText(now)}, ${sqlText(now)}, ${sqlText(game)}, 'player_one', 'player_one', '出售中');
       INSERT INTO account_listings (id, tenant_id, account_id, store_id, created_at) VALUES ('E2EL', ${sqlText(boss.tenantId)}, 'E2E1', 'S', ${sqlText(now)})`,
    )
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    const op = await context.newPage()
    await signInAs(op, operatorLogin, { origin: service.origin })
    await op.goto(`${service.origin}/platform-accounts?keyword=E2E-0001&tenantId=${boss.tenantId}`)
    const row = op.getByRole('row').filter({ hasText: 'E2E-0001' })
    await row.getByText('店铺记录 1').waitFor()
    await row.getByText('pla****ne').waitFor()
    await row.getByRole('button', { name: '复位E2E-0001到初始状态' }).click()
    await op.getByText('同时清空该账号的任务（进行中的保留）').click()
    await op.getByRole('button', { name: '确认复位' }).click()
    await op.getByText('已复位E2E-0001，删除店铺记录 1 条、截图 0 张').waitFor()
    expect(await op.getByText('清空任务').count()).toBe(0)
    await row.getByText('待上架').waitFor()
    await context.close()
  })
})
