// Store sign-in in the login machine: the "店铺登录" list from the service, the embedded login
// window on the stand-in marketplace's page, the captured session making the login verified, a
// second store starting from an empty login page, and cancelling.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, type Service } from '../../tests/service/harness'
import { pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady, until } from './desktop'

const q = (s: string) => `'${s.replace(/'/g, "''")}'`
const sql = (svc: Service, text: string) => dbExec(svc, text, { settle: false }).trim()

describe.skipIf(!desktopReady)('store sign-in through the login machine', () => {
  let market: Market
  let service: Service
  let desktop: Desktop
  let agent: Session
  let mainHandle = ''
  const sellers: Record<string, { account: string; password: string; userId: string }> = {}
  const storeA = `LA${randomBytes(4).toString('hex')}`
  const storeB = `LB${randomBytes(4).toString('hex')}`
  const storeC = `LC${randomBytes(4).toString('hex')}`

  const loginRow = (id: string) => {
    const [state, externalUserId] = sql(service, `SELECT state, external_user_id FROM platform_logins WHERE id = ${q(id)}`).split('|')
    return { state, externalUserId }
  }

  beforeAll(async () => {
    market = await startMarket()
    const added = await market.call('POST', '/sellers', {
      sellers: [
        { platform: 'pangxie', account: 'seller-a', password: 'pw-a-123' },
        { platform: 'pangxie', account: 'seller-b', password: 'pw-b-123' },
      ],
    })
    for (const s of added.body.sellers)
      sellers[s.account] = { account: s.account, password: s.account === 'seller-a' ? 'pw-a-123' : 'pw-b-123', userId: s.userId }
    service = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    const { client } = await signInOperator(service)
    const boss = await registerTenant(service, client)
    const now = new Date().toISOString()
    for (const [id, title, bound] of [
      [storeA, '一号店', ''],
      [storeB, '二号店', ''],
      [storeC, '三号店', 'PX99999'],
    ])
      sql(
        service,
        `INSERT INTO platform_logins (id, owner, tenant_id, kind, platform, identity, title, state, external_user_id, session, session_version, login_account, login_password, created_at, updated_at)
         VALUES (${q(id)}, ${q('tenant:' + boss.tenantId)}, ${q(boss.tenantId)}, 'store', 'pangxie', 'merchant', ${q(title)}, ${q(bound ? 'expired' : 'unverified')}, ${q(bound)}, '', 0, '', '', ${q(now)}, ${q(now)})`,
      )
    const device = await pairDevice(service, boss, 'store-pc')
    desktop = new Desktop()
    await desktop.start()
    desktop.writeDevice(service.origin, device, 'store-pc')
    agent = await desktop.agent(service.origin)
    mainHandle = await agent.handle()
    await agent.until('已连接', async () => (await (await agent.find('#conn')).text()) === '已连接', 30000)
  })

  afterAll(async () => {
    await agent?.close()
    await desktop?.stop()
    await service?.cleanup()
    await market?.stop()
  })

  const rowText = (id: string) => agent.execute<string>(`return document.querySelector('li[data-id="${id}"]')?.innerText ?? ''`)

  async function openLogin(id: string) {
    await agent.switchTo(mainHandle)
    await agent.execute(`document.querySelector('li[data-id="${id}"] button').click()`)
    const page = await agent.switchToUrl((u) => u.startsWith(market.urls.pangxie))
    const bar = await agent.switchToUrl((u) => u.startsWith('agent://app/login.html'))
    return { page, bar }
  }

  it('lists the stores and signs one in on the platform page', { timeout: 90_000 }, async () => {
    await agent.until('both stores', async () => (await rowText(storeA)).includes('一号店') && (await rowText(storeB)).includes('二号店'))
    expect(await rowText(storeA)).toContain('未登录')
    expect(await rowText(storeA)).toContain('尚未登录')

    const { page, bar } = await openLogin(storeA)
    await agent.switchTo(bar)
    await agent.until(
      'the waiting line',
      async () => (await (await agent.find('#status')).text()) === '请在下方页面完成登录，登录成功后自动保存',
    )
    expect(await (await agent.find('#host')).text()).toBe(new URL(market.urls.pangxie).host)
    await until('the service to report connecting', () => loginRow(storeA).state === 'connecting')

    await agent.switchTo(page)
    await agent.until('the login form', async () => (await agent.url()).endsWith('/login') && (await agent.find('#login-form')))
    await (await agent.find('#account')).type(sellers['seller-a'].account)
    await (await agent.find('#password')).type(sellers['seller-a'].password)
    await (await agent.find('#submit')).click()

    await agent.switchTo(bar)
    await agent.until('登录成功', async () => (await (await agent.find('#status')).text()) === '登录成功', 30000)
    await until('the login window to close', async () => !(await agent.handles()).includes(bar), 10000)
    expect(loginRow(storeA)).toEqual({ state: 'verified', externalUserId: sellers['seller-a'].userId })

    await agent.switchTo(mainHandle)
    await agent.until('the list to follow', async () => (await rowText(storeA)).includes('已登录'))
    expect(await rowText(storeA)).toContain(`平台用户 ID ${sellers['seller-a'].userId}`)
  })

  it('starts another store on an empty login page, and cancelling restores its state', { timeout: 60_000 }, async () => {
    const { page, bar } = await openLogin(storeB)
    await agent.switchTo(page)
    // no cookie of the first store: the platform shows its form instead of the seller page
    await agent.until('the login form', async () => (await agent.url()).endsWith('/login') && (await agent.find('#login-form')))
    expect(await agent.bodyText()).not.toContain('登录成功')
    await until('the service to report connecting', () => loginRow(storeB).state === 'connecting')

    await agent.switchTo(bar)
    // the window goes while the click is still being reported
    await (await agent.find('#cancel')).click().catch((err) => expect(String(err)).toMatch(/no such window/))
    await until('the login window to close', async () => !(await agent.handles()).includes(bar), 10000)
    await until('the state before', () => loginRow(storeB).state === 'unverified')
    expect(loginRow(storeA).state).toBe('verified')
  })

  it("shows the service's refusal of a sign-in with another platform user, with 重试", { timeout: 60_000 }, async () => {
    await agent.switchTo(mainHandle)
    expect(await rowText(storeC)).toContain('重新登录')
    expect(await rowText(storeC)).toContain('登录已失效')
    const { page, bar } = await openLogin(storeC)
    await agent.switchTo(page)
    await agent.until('the login form', async () => (await agent.url()).endsWith('/login') && (await agent.find('#login-form')))
    await (await agent.find('#account')).type(sellers['seller-b'].account)
    await (await agent.find('#password')).type(sellers['seller-b'].password)
    await (await agent.find('#submit')).click()

    await agent.switchTo(bar)
    await agent.until(
      'the refusal',
      async () => (await (await agent.find('#status')).text()) === '登录的平台账号与已绑定的平台用户 ID 不一致',
      30000,
    )
    expect(await (await agent.find('#retry')).property('hidden')).toBe(false)
    expect(loginRow(storeC).externalUserId).toBe('PX99999')
    await (await agent.find('#cancel')).click().catch((err) => expect(String(err)).toMatch(/no such window/))
    await until('the login window to close', async () => !(await agent.handles()).includes(bar), 10000)
    await until('the state before', () => loginRow(storeC).state === 'expired')
  })
})
