// The operator's "交易平台" page in Chromium: the switch that opens a platform to merchants (asked
// before disabling, always showing the stored state), the sync accounts set, changed and deleted
// through their dialog, and a 螃蟹 sync account signed in on the real platform login machine.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, signInOperator, startService, type Service } from '../support/service'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady } from '../agent/desktop'

describe('trading platforms page', () => {
  let market: Market
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let api: Client
  let operator: { username: string; password: string }
  let desktop: Desktop | undefined
  let agent: Session | undefined
  const seller = { account: 'px-ops', password: 'px-ops-pass-1', userId: '' }

  beforeAll(async () => {
    market = await startMarket()
    const added = await market.call('POST', '/sellers', {
      sellers: [{ platform: 'pangxie', account: seller.account, password: seller.password, identity: 'merchant' }],
    })
    seller.userId = added.body.sellers[0].userId
    service = await startService({
      args: ['--platform-url', `pangxie=${market.urls.pangxie}`, '--platform-url', `panzhi=${market.urls.panzhi}`],
    })
    const signed = await signInOperator(service)
    api = signed.client
    operator = { username: signed.username, password: signed.password }
    chrome = await launchBrowser()
    page = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
    await signInAs(page, operator, { origin: service.origin })
  })
  afterAll(async () => {
    await agent?.close()
    await desktop?.stop()
    await chrome?.close()
    await service?.cleanup()
    await market?.stop()
  })

  const channel = async (code: string) => (await api.get('/saas/channels')).body.items.find((c: any) => c.code === code)
  const account = async (code: string) => (await api.get('/saas/sync-accounts')).body.items.find((a: any) => a.channelCode === code)
  const row = (name: string) => page.getByRole('row').filter({ has: page.getByText(name, { exact: true }) })
  const toast = (text: string) => page.getByText(text, { exact: true }).first().waitFor()

  it('lists both platforms and asks before disabling one; the switch shows the stored state', async () => {
    await page.goto(`${service.origin}/platforms`)
    await page.getByRole('table', { name: '交易平台' }).waitFor()
    const loginUrl = (await channel('pangxie')).loginUrl
    expect(loginUrl.startsWith(market.urls.pangxie)).toBe(true)
    expect(await row('螃蟹').getByRole('link').getAttribute('href')).toBe(loginUrl)
    expect(await row('螃蟹').getByRole('link').getAttribute('rel')).toContain('noreferrer')
    const toggle = page.getByRole('switch', { name: '螃蟹启用状态' })
    expect(await toggle.getAttribute('data-state')).toBe('checked')

    // cancelling the question leaves the platform enabled and sends nothing
    await toggle.click()
    await page.getByText('禁用后所有商家不能新建或启用螃蟹店铺，也不能向螃蟹上架账号').waitFor()
    await page.getByRole('button', { name: '取消' }).click()
    await page.getByText('禁用螃蟹？').waitFor({ state: 'detached' })
    expect(await toggle.getAttribute('data-state')).toBe('checked')
    expect((await channel('pangxie')).enabled).toBe(true)

    await toggle.click()
    await page.getByRole('button', { name: '禁用', exact: true }).click()
    await toast('已禁用螃蟹')
    await expect.poll(() => toggle.getAttribute('data-state')).toBe('unchecked')
    expect((await channel('pangxie')).enabled).toBe(false)

    // switching on needs no question
    await toggle.click()
    await toast('已启用螃蟹')
    await expect.poll(() => toggle.getAttribute('data-state')).toBe('checked')
    expect((await channel('pangxie')).enabled).toBe(true)
  })

  it('sets the 螃蟹 sync account, changes only its notes, and offers no account type on 盼之', async () => {
    await row('螃蟹').getByRole('button', { name: '设置' }).click()
    let dialog = page.getByRole('dialog', { name: '设置螃蟹同步账号' })
    await dialog.getByText('须与实际登录的螃蟹账号一致').waitFor()
    expect(await dialog.getByRole('radio', { name: '商家身份' }).getAttribute('data-state')).toBe('checked')
    await dialog.getByLabel('登录账号').fill(seller.account)
    await dialog.getByLabel('登录密码').fill(seller.password)
    await dialog.getByLabel('备注').fill('运营自用')
    await dialog.getByRole('button', { name: '保存' }).click()
    await toast('同步账号已设置，请在平台登录机登录')
    await dialog.waitFor({ state: 'detached' })
    const cell = page.getByTestId('sync-account-pangxie')
    await cell.getByText('未登录').waitFor()
    const saved = await account('pangxie')
    expect(saved).toMatchObject({ accountType: 'merchant', notes: '运营自用', credentialBound: true, connectionStatus: 'unverified' })
    await cell.getByText(saved.loginAccountMasked).waitFor()

    // the saved name and password never come back; left empty they stay
    await page.getByRole('button', { name: '修改螃蟹同步账号' }).click()
    dialog = page.getByRole('dialog', { name: '修改螃蟹同步账号' })
    await dialog.getByText('修改后需要重新登录；须与实际登录的螃蟹账号一致').waitFor()
    expect(await dialog.getByLabel('登录账号').inputValue()).toBe('')
    expect(await dialog.getByLabel('登录账号').getAttribute('placeholder')).toBe(`已保存 ${saved.loginAccountMasked}，留空不修改`)
    expect(await dialog.getByLabel('登录密码').getAttribute('placeholder')).toBe('已保存，留空不修改')
    await dialog.getByLabel('备注').fill('运营自用 2')
    await dialog.getByRole('button', { name: '保存' }).click()
    await toast('同步账号已保存')
    expect(await account('pangxie')).toMatchObject({
      notes: '运营自用 2',
      loginAccountMasked: saved.loginAccountMasked,
      credentialBound: true,
    })

    // 盼之 has no account type; an unsaved edit asks before closing
    await row('盼之').getByRole('button', { name: '设置' }).click()
    dialog = page.getByRole('dialog', { name: '设置盼之同步账号' })
    await dialog.getByLabel('备注').waitFor()
    expect(await dialog.getByText('账号类型').count()).toBe(0)
    await dialog.getByLabel('备注').fill('草稿')
    await page.keyboard.press('Escape')
    await page.getByRole('button', { name: '继续编辑' }).click()
    expect(await dialog.getByLabel('备注').inputValue()).toBe('草稿')
    await dialog.getByRole('button', { name: '保存' }).click()
    await dialog.waitFor({ state: 'detached' })
    await page.getByTestId('sync-account-panzhi').getByText('未登录').waitFor()
    expect(await account('panzhi')).toMatchObject({ notes: '草稿', credentialBound: false, loginAccountMasked: '' })
    expect((await account('panzhi')).accountType ?? '').toBe('')
  })

  it('deletes a sync account after asking', async () => {
    await page.getByRole('button', { name: '删除盼之同步账号' }).click()
    await page.getByText('删除后登录态与保存的密码一并清除，平台同步要重新设置并登录同步账号后才能继续').waitFor()
    await page.getByRole('button', { name: '删除', exact: true }).click()
    await toast('已删除盼之同步账号')
    await page.getByTestId('sync-account-panzhi').getByText('未设置').waitFor()
    expect(await account('panzhi')).toBeUndefined()
  })

  it.skipIf(!desktopReady)('signs the sync account in on the platform login machine', { timeout: 120_000 }, async () => {
    const device = await pairDevice(service, operator, 'ops-pc', { kind: 'platform' })
    desktop = new Desktop()
    await desktop.start()
    desktop.writeDevice(service.origin, device, 'ops-pc')
    agent = await desktop.agent(service.origin)
    const main = await agent.handle()
    await agent.until('已连接', async () => (await (await agent!.find('#conn')).text()) === '已连接', 30000)
    await agent.until('the sync-account tab', async () => (await (await agent!.find('#tab-targets')).text()) === '同步账号登录')

    const id = (await account('pangxie')).id
    const rowText = () => agent!.execute<string>(`return document.querySelector('li[data-id="${id}"]')?.innerText ?? ''`)
    await agent.until('the sync account in the list', async () => (await rowText()).includes('螃蟹同步账号'))

    await agent.execute(`document.querySelector('li[data-id="${id}"] button').click()`)
    const platformPage = await agent.switchToUrl((u) => u.startsWith(market.urls.pangxie))
    const bar = await agent.switchToUrl((u) => u.startsWith('agent://app/login.html'))
    await agent.switchTo(platformPage)
    await agent.until('the login form', async () => (await agent!.url()).endsWith('/login') && (await agent!.find('#login-form')))
    await (await agent.find('#account')).type(seller.account)
    await (await agent.find('#password')).type(seller.password)
    await (await agent.find('#submit')).click()
    await agent.switchTo(bar)
    await agent.until('登录成功', async () => (await (await agent!.find('#status')).text()) === '登录成功', 30000)
    await agent.switchTo(main)

    expect(await account('pangxie')).toMatchObject({ connectionStatus: 'verified', externalUserId: seller.userId })
    await page.reload()
    const cell = page.getByTestId('sync-account-pangxie')
    await cell.getByText('已登录').waitFor()
    await cell.getByText(seller.userId).waitFor()
  })
})
