// The login-machine log end to end with the real machine: the operator switches the upload on in
// Chromium, the paired agent (under Xvfb) shows the notice and uploads its own log, the operator
// finds the entries of an item the agent ran by its task code, and switching off ends the notice.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { createCipheriv, randomBytes } from 'node:crypto'
import { readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { dbExec, registerTenant, signInOperator, startService, type Service } from '../support/service'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady, until } from './desktop'

const q = (s: string) => `'${s.replace(/'/g, "''")}'`
const now = () => new Date().toISOString()

function seal(svc: Service, text: string): string {
  const key = Buffer.from(readFileSync(join(svc.dataDir, 'data.key'), 'utf8').trim(), 'hex')
  const iv = randomBytes(12)
  const cipher = createCipheriv('aes-256-gcm', key, iv)
  cipher.setAAD(Buffer.from('orv-data-v1'))
  const ct = Buffer.concat([cipher.update(text, 'utf8'), cipher.final()])
  return 'v1:' + Buffer.concat([iv, ct, cipher.getAuthTag()]).toString('base64')
}

describe.skipIf(!desktopReady)('the login-machine log with the real machine', () => {
  let market: Market
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let desktop: Desktop
  let agent: Session
  let operatorLogin = { username: '', password: '' }
  let tenantName = ''
  let userName = ''
  const taskCode = `T-LOG-${randomBytes(3).toString('hex')}`

  beforeAll(async () => {
    market = await startMarket({ seed: { sellers: [{ platform: 'pangxie', account: 'px_l', password: 'px-pass-l' }] } })
    service = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    const operator = await signInOperator(service)
    operatorLogin = { username: operator.username, password: operator.password }
    const tenant = await registerTenant(service, operator.client, 'agentlog')
    const sql = (text: string) => dbExec(service, text, { settle: false }).trim()
    tenantName = sql(`SELECT name FROM tenants WHERE id = ${q(tenant.tenantId)}`)

    // a store with a live session and one item for it, carrying the task code searched for below
    const s = await market.session('pangxie', 'px_l')
    const cookies = s.cookieHeader
      .split(/;\s*/)
      .map((kv) => ({ name: kv.split('=')[0], value: kv.slice(kv.indexOf('=') + 1), domain: '127.0.0.1', path: '/' }))
    const loginId = `LL${randomBytes(4).toString('hex')}`
    sql(
      `INSERT INTO platform_logins (id, owner, tenant_id, kind, platform, identity, title, state, external_user_id, session, session_version, login_account, login_password, created_at, updated_at)
       VALUES (${q(loginId)}, ${q('tenant:' + tenant.tenantId)}, ${q(tenant.tenantId)}, 'store', 'pangxie', 'merchant', '日志店', 'verified', ${q(s.userId)},
               ${q(seal(service, JSON.stringify({ cookies, userAgent: 'e2e', headers: {} })))}, 1, '', '', ${q(now())}, ${q(now())})`,
    )
    const workId = `W${randomBytes(5).toString('hex')}`
    sql(
      `INSERT INTO platform_work (id, owner, tenant_id, login_id, op, platform, params, context, kind, not_before, state, created_at, updated_at)
       VALUES (${q(workId)}, ${q('tenant:' + tenant.tenantId)}, ${q(tenant.tenantId)}, ${q(loginId)}, 'product.find', 'pangxie', ${q(JSON.stringify({ merchantCode: 'NONE-1' }))},
               ${q(JSON.stringify({ taskCode, storeName: '日志店' }))}, 'operation', ${q(now())}, 'queued', ${q(now())}, ${q(now())})`,
    )

    const paired = await pairDevice(service, tenant, '前台电脑')
    userName = paired.userName
    desktop = new Desktop()
    await desktop.start()
    desktop.writeDevice(service.origin, paired, '前台电脑')
    agent = await desktop.agent(service.origin)
    await agent.until('已连接', async () => (await (await agent.find('#conn')).text()) === '已连接', 30000)
    await until('the item to run', () => sql(`SELECT state FROM platform_work WHERE id = ${q(workId)}`) === 'done', 30000)

    chrome = await launchBrowser()
    page = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
  })

  afterAll(async () => {
    await agent?.close()
    await desktop?.stop()
    await chrome?.close()
    await service?.cleanup()
    await market?.stop()
  })

  const dialog = () => page.getByRole('dialog')
  const files = () => dialog().getByRole('table', { name: '日志文件' })
  const agentText = () => agent.bodyText()

  it('uploads while switched on, finds the item by its task code, and stops when switched off', { timeout: 120_000 }, async () => {
    await signInAs(page, operatorLogin, { origin: service.origin })
    await page.getByRole('link', { name: '租户任务' }).click()
    await page.waitForURL((url) => url.pathname === '/tenant-tasks')
    await page.getByRole('combobox', { name: '租户' }).click()
    await page.getByRole('option', { name: tenantName }).click()
    await page.getByText(`前台电脑 · 在线 · ${userName}`).waitFor()

    await page.getByRole('button', { name: '登录机日志' }).click()
    await dialog().getByText('未开启上报').waitFor()
    expect(await agentText()).not.toContain('平台已开启日志上报')
    await dialog().getByRole('button', { name: '开启上报' }).click()
    await page.getByText('已开启日志上报 10 分钟，登录机在线时会自动上传').waitFor()
    await agent.until('the notice in the machine', async () => /平台已开启日志上报，\d\d:\d\d 自动关闭/.test(await agentText()))

    // the machine uploads at once; a new opening of the dialog lists its file
    await until(
      'the uploaded file',
      async () => {
        await page.keyboard.press('Escape')
        await expect.poll(() => dialog().count()).toBe(0)
        await page.getByRole('button', { name: '登录机日志' }).click()
        await dialog().getByText(`${tenantName}登录机日志`).waitFor()
        await files()
          .getByText(/^(加载中|暂无上报的日志)$/)
          .waitFor({ state: 'detached', timeout: 3000 })
          .catch(() => undefined)
        return (await files().getByRole('checkbox').count()) > 0
      },
      30000,
    )
    await files().getByText('前台电脑').first().waitFor()

    const search = dialog().getByPlaceholder('输入编号或关键字后回车')
    await search.fill(taskCode)
    await search.press('Enter')
    await dialog()
      .getByText(new RegExp(`匹配「${taskCode}」的日志 [1-9]\\d* 条`))
      .waitFor()
    const messages = await dialog().getByTestId('log-entry-message').allTextContents()
    expect(messages.some((m) => m.includes('查找商品'))).toBe(true)

    await dialog().getByRole('button', { name: '关闭', exact: true }).click()
    await page.getByText('已关闭日志上报').waitFor()
    await dialog().getByText('未开启上报').waitFor()
    await agent.until('the notice to go', async () => !(await agentText()).includes('平台已开启日志上报'))
  })
})
