// The login machine from the desktop window: the real workbench under a private X server, driven
// through WebDriver, starts the real login machine through the orvagent:// address the system
// hands to it, sees it come online, and brings its window forward.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { pairDevice } from '../../tests/service/agent-client'
import { registerTenant, signInOperator, startService, type Service } from '../../tests/service/harness'
import { Desktop, agentBinary, desktopReady, sleep, until } from '../agent/desktop'
import { WebDriver, type Session } from '../support/webdriver'
import { clickButton, signInWorkbench, workbenchBinary, workbenchReady } from '../support/workbench'

const agentTitle = '^登录机( - Orvane号商工作台)?$'

describe.skipIf(!desktopReady || !workbenchReady)('the login machine from the desktop window', () => {
  let service: Service
  let desktop: Desktop
  let driver: WebDriver
  let page: Session
  let dealer: Awaited<ReturnType<typeof registerTenant>>

  beforeAll(async () => {
    service = await startService()
    const { client } = await signInOperator(service)
    dealer = await registerTenant(service, client)
    desktop = new Desktop()
    await desktop.start()
    // The machine was paired before (its sign-in is the login machine's own test) and its
    // address scheme is registered, as the installer leaves it.
    desktop.writeDevice(service.origin, await pairDevice(service, dealer, 'desk-pc'), 'desk-pc')
    const env = { ORV_SERVICE_ORIGIN: service.origin, ORV_AGENT_DATA: desktop.dataDir }
    expect(desktop.run(agentBinary, ['--register'], env).code).toBe(0)
    // The workbench inherits this environment, and the machine it starts inherits it from there.
    driver = await WebDriver.start(desktop.env(env))
    page = await driver.session(workbenchBinary, ['--automation'])
  })

  afterAll(async () => {
    await page?.close()
    driver?.stop()
    await desktop?.stop()
    await service?.cleanup()
  })

  const click = (text: string) => clickButton(page, text)
  const openAgentPopover = () => page.execute(`document.querySelector('[data-testid="agent-status"]').click()`)
  const agentButton = () => page.execute<string>(`return document.querySelector('[data-testid="agent-status"]')?.textContent ?? ''`)

  it('opens the login machine, sees it online and brings its window forward', { timeout: 120_000 }, async () => {
    await signInWorkbench(page, dealer)

    // Nothing runs yet: the header offers to open the machine.
    expect(desktop.agentPids()).toEqual([])
    await page.until('the login machine offline', async () => /离线|未连接|未上线/.test(await agentButton()), 30_000)
    await openAgentPopover()
    await click('打开登录机')

    // The system starts the machine through its scheme; it connects with its pairing.
    await until('the login machine process', () => desktop.agentPids().length === 1, 30_000)
    await until('the login machine window', () => desktop.window(agentTitle), 30_000)
    await page.until('the header to say online', async () => (await agentButton()).includes('在线'), 40_000)

    // Out of sight, then back through the service's call to the machine.
    for (const win of desktop.visibleWindows(agentTitle)) desktop.x(['windowunmap', win])
    await until('the window to be out of sight', () => desktop.visibleWindows(agentTitle).length === 0)
    await openAgentPopover()
    await click('显示登录机窗口')
    await page.until('the toast', async () => (await page.bodyText()).includes('已通知「desk-pc」显示登录机窗口'))
    await until('the login machine window back', () => desktop.visibleWindows(agentTitle).length === 1, 20_000)
    await sleep(200)
    expect(desktop.agentPids()).toHaveLength(1)
  })

  it("starts it from a store's sign-in guide", { timeout: 120_000 }, async () => {
    // The machine of the first case is gone; the guide shows it offline.
    for (const pid of desktop.agentPids()) process.kill(pid, 'SIGKILL')
    await until('no login machine', () => desktop.agentPids().length === 0)
    const store = await dealer.client.postEncrypted('/channel-accounts', { channelCode: 'pangxie', storeName: '桌面店' })
    expect(store.status).toBe(201)
    await page.execute(`[...document.querySelectorAll('a')].find((a) => a.textContent.trim() === '店铺管理').click()`)
    await click('去登录')
    const agentLine = () => page.execute<string>(`return document.querySelector('[data-testid="agent-line"]')?.textContent ?? ''`)
    await page.until('the guide to show the machine offline', async () => /desk-pc\s*离线/.test(await agentLine()), 40_000)
    await click('打开本机登录机')

    await until('the login machine process', () => desktop.agentPids().length === 1, 30_000)
    await page.until('the guide to show the machine online', async () => /desk-pc\s*在线/.test(await agentLine()), 40_000)
    await until('the login machine window', () => desktop.window(agentTitle), 30_000)
    for (const win of desktop.visibleWindows(agentTitle)) desktop.x(['windowunmap', win])
    await until('the window to be out of sight', () => desktop.visibleWindows(agentTitle).length === 0)
    await click('显示登录机窗口')
    await until('the login machine window back', () => desktop.visibleWindows(agentTitle).length === 1, 20_000)
  })
})
