// Stores signed in on the real login machine: a new store appears in its "店铺登录" list with its
// title and identity word, a sign-in on the stand-in makes it verified with the platform user id,
// the same platform account for a second store is refused with the store rule's message, and a
// store switched off loses its login and shows "已停用" with its button disabled.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { registerTenant, signInOperator, startService, type Client, type Service } from '../../tests/service/harness'
import { pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady, until } from '../agent/desktop'

describe.skipIf(!desktopReady)('store sign-in on the login machine', () => {
  let market: Market
  let service: Service
  let dealer: Client
  let desktop: Desktop
  let agent: Session
  let mainHandle = ''
  let seller = { account: 'shop-seller', password: 'pw-shop-1', userId: '' }
  const stores: Record<string, string> = {}

  const store = async (id: string) => (await dealer.get(`/channel-accounts/${id}`)).body
  const rowText = (id: string) => agent.execute<string>(`return document.querySelector('li[data-id="${id}"]')?.innerText ?? ''`)

  beforeAll(async () => {
    market = await startMarket()
    const added = await market.call('POST', '/sellers', { sellers: [{ platform: 'pangxie', ...seller }] })
    seller = { ...seller, userId: added.body.sellers[0].userId }
    service = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    const { client } = await signInOperator(service)
    const boss = await registerTenant(service, client)
    dealer = boss.client
    for (const title of ['一号店', '二号店']) {
      const res = await dealer.postEncrypted('/channel-accounts', { channelCode: 'pangxie', accountType: 'merchant', notes: title })
      expect(res.status, res.text).toBe(201)
      stores[title] = res.body.id
    }
    const device = await pairDevice(service, boss, 'shop-pc')
    desktop = new Desktop()
    await desktop.start()
    desktop.writeDevice(service.origin, device, 'shop-pc')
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

  async function signIn(id: string) {
    await agent.switchTo(mainHandle)
    await agent.execute(`document.querySelector('li[data-id="${id}"] button').click()`)
    const page = await agent.switchToUrl((u) => u.startsWith(market.urls.pangxie))
    const bar = await agent.switchToUrl((u) => u.startsWith('agent://app/login.html'))
    await agent.switchTo(page)
    await agent.until('the login form', async () => (await agent.url()).endsWith('/login') && (await agent.find('#login-form')))
    await (await agent.find('#account')).type(seller.account)
    await (await agent.find('#password')).type(seller.password)
    await (await agent.find('#submit')).click()
    await agent.switchTo(bar)
    return bar
  }
  const status = async () => (await (await agent.find('#status')).text()) ?? ''

  it('lists a new store with its identity and signs it in', { timeout: 90_000 }, async () => {
    const id = stores['一号店']
    await agent.until('the new store', async () => (await rowText(id)).includes('一号店'))
    expect(await rowText(id)).toContain('商家')
    expect(await rowText(id)).toContain('未登录')

    const bar = await signIn(id)
    await agent.until('登录成功', async () => (await status()) === '登录成功', 30000)
    await until('the login window to close', async () => !(await agent.handles()).includes(bar), 10000)
    expect(await store(id)).toMatchObject({ connectionStatus: 'verified', externalUserId: seller.userId })
    await agent.switchTo(mainHandle)
    await agent.until('the list to follow', async () => (await rowText(id)).includes(`平台用户 ID ${seller.userId}`))
  })

  it('refuses the same platform account for a second store', { timeout: 60_000 }, async () => {
    const id = stores['二号店']
    const bar = await signIn(id)
    await agent.until('the refusal', async () => (await status()) === '该平台账号已接入为店铺「一号店」', 30000)
    await (await agent.find('#cancel')).click().catch((err) => expect(String(err)).toMatch(/no such window/))
    await until('the login window to close', async () => !(await agent.handles()).includes(bar), 10000)
    expect(await store(id)).toMatchObject({ connectionStatus: 'unverified' })
  })

  it('clears the login of a store switched off and shows it disabled', { timeout: 60_000 }, async () => {
    const id = stores['一号店']
    const res = await dealer.patchEncrypted(`/channel-accounts/${id}`, { channelCode: 'pangxie', enabled: false, notes: '一号店' })
    expect(res.status, res.text).toBe(200)
    expect(await store(id)).toMatchObject({ enabled: false, connectionStatus: 'unverified' })
    await agent.switchTo(mainHandle)
    await agent.until('已停用', async () => (await rowText(id)).includes('已停用'))
    expect(await agent.execute<boolean>(`return document.querySelector('li[data-id="${id}"] button').disabled`)).toBe(true)
  })
})
