// The login-machine log in Chromium: the operator opens 租户任务, chooses a tenant whose paired
// machine is connected, switches the log upload on for 10 minutes, finds the files the machine
// uploaded, searches them by task code, views two files merged newest first, downloads one as
// NDJSON and switches the upload off again. The machine is a scripted channel client with the
// device token of a real pairing.
import { readFileSync } from 'node:fs'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { connectAgent, pairDevice, type AgentClient } from '../../tests/service/agent-client'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { dbExec, registerTenant, signInOperator, startService, type Service } from '../support/service'

describe('login-machine log dialog', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let operatorLogin = { username: '', password: '' }
  let operatorName = ''
  let tenantName = ''
  let userName = ''
  let token = ''
  let machine: AgentClient

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const operator = await signInOperator(service)
    operatorLogin = { username: operator.username, password: operator.password }
    const me = await operator.client.get('/auth/me')
    operatorName = me.body.displayName || me.body.username
    const tenant = await registerTenant(service, operator.client, 'e2elog')
    tenantName = dbExec(service, `SELECT name FROM tenants WHERE id = '${tenant.tenantId}'`, { settle: false }).trim()

    const paired = await pairDevice(service, tenant, '前台电脑')
    token = paired.token
    userName = paired.userName
    machine = await connectAgent(service, token, { deviceName: '前台电脑' })

    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true })
    page = await context.newPage()
  })
  afterAll(async () => {
    machine?.close()
    await chrome?.close()
    await service?.cleanup()
  })

  const dialog = () => page.getByRole('dialog')
  const files = () => dialog().getByRole('table', { name: '日志文件' })

  async function upload(entries: Record<string, unknown>[]) {
    const res = await fetch(`${service.origin}/api/v1/agent/logs`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/x-ndjson' },
      body: entries.map((e) => JSON.stringify(e)).join('\n'),
    })
    expect(res.status).toBe(200)
    return (await res.json()) as { file: string; count: number }
  }

  it('switches the upload on, reads, searches, merges, downloads and switches it off', async () => {
    await signInAs(page, operatorLogin, { origin: service.origin })
    await page.getByRole('link', { name: '租户任务' }).click()
    await page.waitForURL((url) => url.pathname === '/tenant-tasks')
    await page.getByRole('heading', { name: '租户任务' }).waitFor()
    await page.getByText('租户登录机').waitFor()

    // Choosing the tenant shows its machine.
    await page.getByRole('combobox', { name: '租户' }).click()
    await page.getByRole('option', { name: tenantName }).click()
    await page.getByText(`前台电脑 · 在线 · ${userName}`).waitFor()

    await page.getByRole('button', { name: '登录机日志' }).click()
    await dialog().getByText(`${tenantName}登录机日志`).waitFor()
    await dialog().getByText('未开启上报').waitFor()
    await files().getByText('暂无上报的日志').waitFor()

    // On for 10 minutes: the toast, the machine is told, the status line follows the reloaded row.
    await dialog().getByRole('button', { name: '开启上报' }).click()
    await page.getByText('已开启日志上报 10 分钟，登录机在线时会自动上传').waitFor()
    expect((await machine.next('logs.window')).until).toBeTruthy()
    await dialog().getByText(`开启人 ${operatorName}`).waitFor()
    await dialog()
      .getByText(/上报中，.+ 自动关闭/)
      .waitFor()
    await dialog().getByRole('button', { name: '重新计时' }).waitFor()
    await page.getByText('日志上报中').first().waitFor()

    // The machine uploads two files; the next opening lists them.
    const t0 = Date.now() - 60_000
    const first = await upload([
      { id: 1, at: t0, level: 'info', source: 'work', message: '开始执行', code: 'TASK-E2E-1' },
      { id: 2, at: t0 + 2000, level: 'warn', source: 'work', message: '平台响应慢', code: 'TASK-E2E-1', fields: { store: '一号店' } },
      { id: 3, at: t0 + 4000, level: 'error', source: 'work', message: '发布失败', code: 'TASK-E2E-1' },
    ])
    const second = await upload([
      { id: 1, at: t0 + 1000, level: 'info', source: 'channel', message: '已连接', code: '' },
      { id: 2, at: t0 + 3000, level: 'info', source: 'work', message: '重试发布', code: 'TASK-E2E-1' },
    ])
    await page.keyboard.press('Escape')
    await expect.poll(() => dialog().count()).toBe(0)
    await page.getByRole('button', { name: '登录机日志' }).click()
    await files()
      .getByRole('checkbox', { name: `选择 ${first.file}` })
      .waitFor()
    await files()
      .getByRole('checkbox', { name: `选择 ${second.file}` })
      .waitFor()

    // Search by the task code.
    const search = dialog().getByPlaceholder('输入编号或关键字后回车')
    await search.fill('  TASK-E2E-1 ')
    await search.press('Enter')
    await dialog().getByText('匹配「TASK-E2E-1」的日志 4 条（最多显示 500 条）').waitFor()
    expect(await dialog().getByTestId('log-entry-message').allTextContents()).toEqual(['发布失败', '重试发布', '平台响应慢', '开始执行'])

    // Two files merged newest first; details are keyed per file, so equal ids stay apart.
    await files()
      .getByRole('checkbox', { name: `选择 ${first.file}` })
      .click()
    await files()
      .getByRole('checkbox', { name: `选择 ${second.file}` })
      .click()
    await dialog().getByRole('button', { name: '查看所选' }).click()
    await dialog().getByText('所选文件共 5 条日志').waitFor()
    expect(await dialog().getByTestId('log-entry-message').allTextContents()).toEqual([
      '发布失败',
      '重试发布',
      '平台响应慢',
      '已连接',
      '开始执行',
    ])
    await dialog().getByTestId('log-entry').filter({ hasText: '平台响应慢' }).getByRole('button').click()
    await dialog().getByText('一号店').waitFor()
    await dialog().getByText(first.file, { exact: true }).waitFor()

    // The NDJSON download holds exactly `count` lines, the last without a line feed.
    const row = files()
      .getByRole('row')
      .filter({ has: page.getByRole('checkbox', { name: `选择 ${first.file}` }) })
    const [download] = await Promise.all([page.waitForEvent('download'), row.getByRole('button', { name: '下载' }).click()])
    expect(download.suggestedFilename()).toBe(`${tenantName}-${first.file}`)
    const text = readFileSync((await download.path())!, 'utf8')
    expect(text.split('\n')).toHaveLength(first.count)
    expect(text.endsWith('\n')).toBe(false)
    expect(JSON.parse(text.split('\n')[0]).message).toBe('开始执行')

    // Off again.
    await dialog().getByRole('button', { name: '关闭', exact: true }).click()
    await page.getByText('已关闭日志上报').waitFor()
    await dialog().getByText('未开启上报').waitFor()
    expect((await machine.next('logs.window')).until).toBeNull()
  })
})
