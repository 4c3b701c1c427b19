// The login machine's sign-in window against the real service: pairing through its real
// controls, the main window, the device file, a restart, "show", and signing out.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { existsSync, statSync } from 'node:fs'
import { join } from 'node:path'
import { registerTenant, signInOperator, startService, type Service } from '../../tests/service/harness'
import { connectAgent, pairDevice } from '../../tests/service/agent-client'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady, until } from './desktop'

describe.skipIf(!desktopReady)('the login machine pairs with the workbench', () => {
  let service: Service
  let desktop: Desktop
  let boss: Awaited<ReturnType<typeof registerTenant>>
  let tenantName = ''
  let operatorUser = { username: '', password: '' }
  let agent: Session | undefined
  const deviceName = 'e2e-pc'

  beforeAll(async () => {
    service = await startService()
    const { client, username, password } = await signInOperator(service)
    operatorUser = { username, password }
    boss = await registerTenant(service, client)
    tenantName = (await boss.client.get('/auth/me')).body.tenantName
    desktop = new Desktop()
    await desktop.start()
  })

  afterAll(async () => {
    await agent?.close()
    await desktop?.stop()
    await service?.cleanup()
  })

  const visible = (s: Session, id: string) => s.execute<boolean>(`return !document.getElementById('${id}').hidden`)

  it('signs in through the form, connects, and keeps the pairing across a restart', { timeout: 120_000 }, async () => {
    agent = await desktop.agent(service.origin)
    await agent.until('the sign-in form', () => visible(agent!, 'signin'))
    expect(await agent.title()).toBe('登录机')
    expect(await (await agent.find('#f-service')).property('value')).toBe(service.origin)

    // an address where no service answers
    await (await agent.find('#f-service')).type('http://127.0.0.1:9')
    await (await agent.find('#f-username')).type(boss.username)
    await (await agent.find('#f-password')).type(boss.password)
    await (await agent.find('#f-device')).type(deviceName)
    await (await agent.find('#f-submit')).click()
    await agent.until(
      'the connection failure',
      async () => (await (await agent!.find('#signin-message')).text()) === '无法连接服务，请检查服务地址',
    )
    await (await agent.find('#f-service')).type(service.origin)

    // a wrong password: the service's message under the form, nothing stored
    await (await agent.find('#f-username')).type(boss.username)
    await (await agent.find('#f-password')).type('wrong-password')
    await (await agent.find('#f-device')).type(deviceName)
    await (await agent.find('#f-submit')).click()
    await agent.until('the refusal', async () => (await (await agent!.find('#signin-message')).text()).includes('账号或密码错误'))
    expect(existsSync(join(desktop.dataDir, 'device.json'))).toBe(false)

    await (await agent.find('#f-password')).type(boss.password)
    await (await agent.find('#f-submit')).click()
    await agent.until('the main window', () => visible(agent!, 'main'), 30000)
    await agent.until('已连接', async () => (await (await agent!.find('#conn')).text()) === '已连接', 30000)
    expect(await (await agent.find('#owner')).text()).toBe(tenantName)
    expect(await (await agent.find('#device')).text()).toBe(deviceName)
    expect(await agent.title()).toBe('登录机 - Orvane号商工作台')
    expect(statSync(join(desktop.dataDir, 'device.json')).mode & 0o777).toBe(0o600)

    const status = await until('the service to see the machine online', async () => {
      const r = await boss.client.get('/agents/current')
      return r.body?.agent?.online ? r.body : undefined
    })
    expect(status.agent.deviceName).toBe(deviceName)

    // a restart (the program is killed) reconnects without asking again
    await agent.close()
    agent = await desktop.agent(service.origin)
    await agent.until('the main window after the restart', () => visible(agent!, 'main'), 30000)
    expect(await visible(agent, 'signin')).toBe(false)
    await agent.until('已连接 after the restart', async () => (await (await agent!.find('#conn')).text()) === '已连接', 30000)
  })

  it('comes to the front on "show" after its window was closed to the background', { timeout: 60_000 }, async () => {
    const win = await until('the agent window', () => desktop.window('^登录机 - Orvane号商工作台$'))
    expect(win).toBeTruthy()
    // the first close asks; "后台运行" hides the window (the page closing itself is a close of the window)
    await agent!.execute('window.close()')
    await agent!.until('the close question', async () => (await agent!.bodyText()).includes('关闭窗口后登录机在后台继续运行'))
    const buttons = await agent!.execute<string[]>(
      "return [...document.querySelectorAll('#dialog-buttons button')].map((b) => b.textContent)",
    )
    expect(buttons).toEqual(['退出登录机', '后台运行'])
    await agent!.execute("[...document.querySelectorAll('#dialog-buttons button')].find((b) => b.textContent === '后台运行').click()")
    await until('the window to hide', () => desktop.visibleWindows('^登录机 - Orvane号商工作台$').length === 0)

    const res = await boss.client.post('/agents/current/show')
    expect(res.status).toBe(204)
    const shown = await until('the window to come back', () => desktop.window('^登录机 - Orvane号商工作台$'))
    let focus = ''
    await until('the window to take the focus', () => {
      focus = desktop.x(['getwindowfocus', '-f'])
      return focus === shown
    }).catch((err) => {
      throw new Error(`${err.message}: focus ${focus}, window ${shown}, all ${desktop.visibleWindows('.')}`)
    })
  })

  it('gives way to another device of the workbench and takes over again on request', { timeout: 60_000 }, async () => {
    const other = await pairDevice(service, boss, 'other-pc')
    const client = await connectAgent(service, other.token, { deviceName: 'other-pc' })
    try {
      await agent!.until('the take-over notice', async () => (await (await agent!.find('#conn')).text()) === '已在「other-pc」上使用')
      const button = await agent!.find('#take-over')
      expect(await button.text()).toBe('在本机继续使用')
      await button.click()
      await client.next('superseded', 15000)
      await agent!.until('已连接 again', async () => (await (await agent!.find('#conn')).text()) === '已连接', 15000)
      expect(await agent!.execute<boolean>("return document.getElementById('take-over').hidden")).toBe(true)
      const status = (await boss.client.get('/agents/current')).body
      expect(status.agent).toMatchObject({ online: true, deviceName })
    } finally {
      client.close()
    }
  })

  it('signs out: the token is revoked on the service and the sign-in form returns', { timeout: 60_000 }, async () => {
    const before = (await boss.client.get('/agents/devices')).body.items
    expect(before.map((d: any) => d.deviceName)).toContain(deviceName)
    await (await agent!.find('#menu-button')).click()
    await (await agent!.find('#menu-signout')).click()
    expect(await (await agent!.find('#dialog-text')).text()).toBe('退出后本机不再接收任务，需重新登录才能使用')
    await agent!.execute("[...document.querySelectorAll('#dialog-buttons button')].find((b) => b.textContent === '退出登录').click()")
    await agent!.until('the sign-in form', () => visible(agent!, 'signin'))
    expect(existsSync(join(desktop.dataDir, 'device.json'))).toBe(false)
    await until('the device to be revoked', async () => {
      const items = (await boss.client.get('/agents/devices')).body.items
      return !items.some((d: any) => d.deviceName === deviceName)
    })
    const status = (await boss.client.get('/agents/current')).body
    expect(status.agent?.online ?? false).toBe(false)
  })

  it('returns to the sign-in form with a notice when the workbench revokes the device', { timeout: 90_000 }, async () => {
    const device = await pairDevice(service, boss, 'revoked-pc')
    await agent!.close()
    desktop.writeDevice(service.origin, device, 'revoked-pc')
    agent = await desktop.agent(service.origin)
    await agent.until('已连接', async () => (await (await agent!.find('#conn')).text()) === '已连接', 30000)
    expect((await boss.client.delete(`/agents/devices/${device.deviceId}`)).status).toBe(204)
    await agent.until('the sign-in form', () => visible(agent!, 'signin'), 70000)
    expect(await (await agent.find('#signin-message')).text()).toBe('登录机配对已失效，请重新登录')
    expect(existsSync(join(desktop.dataDir, 'device.json'))).toBe(false)
  })

  it('offers the workspace choice and pairs as the platform login machine', { timeout: 90_000 }, async () => {
    // after the revocation the form is back; the operator may run the platform's machine or a tenant's
    await agent!.until('the sign-in form', () => visible(agent!, 'signin'))
    // the form may still be busy with the end of the revoked pairing: wait until it takes input
    await agent!.until('the form to take input', async () => (await (await agent!.find('#f-submit')).property('disabled')) === false)
    await (await agent!.find('#f-username')).type(operatorUser.username)
    await (await agent!.find('#f-password')).type(operatorUser.password)
    await (await agent!.find('#f-device')).type('ops-pc')
    await (await agent!.find('#f-submit')).click()
    await agent!
      .until('the choice', () => visible(agent!, 'choices'))
      .catch(async (err) => {
        const message = await (await agent!.find('#signin-message')).text()
        throw new Error(`${err.message} (the form says: "${message}")`)
      })
    expect(await agent!.bodyText()).toContain('选择登录机所属的工作台')
    const choices = await agent!.execute<string[]>("return [...document.querySelectorAll('#choice-list button')].map((b) => b.textContent)")
    expect(choices).toEqual(expect.arrayContaining(['平台后台', tenantName]))
    await agent!.execute("[...document.querySelectorAll('#choice-list button')].find((b) => b.textContent === '平台后台').click()")
    await agent!.until('已连接', async () => (await (await agent!.find('#conn')).text()) === '已连接', 30000)
    expect(await (await agent!.find('#owner')).text()).toBe('平台登录机')
    expect(await (await agent!.find('#tab-targets')).text()).toBe('同步账号登录')
    expect(await (await agent!.find('#target-empty')).text()).toBe('暂无同步账号，请先在工作台「交易平台」设置')
  })

  it('quits from its menu: the process ends and frees its socket', { timeout: 60_000 }, async () => {
    expect(desktop.agentPids()).toHaveLength(1)
    await (await agent!.find('#menu-button')).click()
    await (await agent!.find('#menu-quit')).click().catch(() => undefined) // the window goes with the process
    await until('the process to end', () => desktop.agentPids().length === 0)
    expect(existsSync(join(desktop.root, 'run', 'orv-agent.sock'))).toBe(false)
    expect(existsSync(join(desktop.dataDir, 'device.json'))).toBe(true) // still paired for the next start
  })
})
