// The business dictionary in Chromium: a registered dealer adds a "收号渠道" item (the label
// stops at 80 characters; a duplicate identifier keeps the editor open with the service's
// message), edits its label (the identifier stays fixed), switches to another type's tab and
// deletes the item with the confirmation. The service is asked what it stored.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, registerTenant, signInOperator, startService, type Service } from '../support/service'

describe('business dictionary page', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let dealerLogin = { username: '', password: '' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    dealerLogin = { username: tenant.username, password: tenant.password }
    expect((await dealer.post('/dictionary-items', { id: 'tag-vip', label: '贵宾号', enabled: true, type: 'account_tag' })).status).toBe(
      200,
    )
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const table = (name: string) => page.getByRole('table', { name })
  const dialog = () => page.getByRole('dialog')
  async function stored(type: string) {
    const res = await dealer.get(`/dictionary-items?type=${type}&page=1&pageSize=100&includeDeleted=true`)
    expect(res.status).toBe(200)
    return res.body.items as Array<{ id: string; label: string; enabled: boolean; deleted: boolean }>
  }

  it('adds, edits and deletes a 收号渠道 item and switches tabs', async () => {
    await signInAs(page, dealerLogin, { origin: service.origin })
    await page.goto(`${service.origin}/settings/dictionaries`)

    // The default tab is 收号渠道, still empty.
    await table('收号渠道列表').getByText('暂无配置，可先新增当前类型').waitFor()
    expect(await page.getByRole('tab').allTextContents()).toEqual(
      expect.arrayContaining(['收号渠道', '分发标签', '包赔配置', '销售类型', '账号标签', '售后原因', '取消出售原因']),
    )

    // Add: the label takes at most 80 characters.
    await page.getByRole('button', { name: '新增收号渠道' }).click()
    await dialog().getByText('配置当前租户的收号渠道，标识用于业务数据关联').waitFor()
    await dialog().getByLabel('标识').fill('ch-xianyu')
    await dialog().getByLabel('名称').fill('长'.repeat(81))
    expect(await dialog().getByLabel('名称').inputValue()).toBe('长'.repeat(80))
    await dialog().getByLabel('名称').fill('闲鱼回收')
    await dialog().getByRole('button', { name: '保存' }).click()
    await table('收号渠道列表').getByRole('cell', { name: '闲鱼回收', exact: true }).waitFor()
    await expect.poll(() => dialog().count()).toBe(0)
    expect(await stored('recovery_channel')).toEqual([
      { id: 'ch-xianyu', type: 'recovery_channel', label: '闲鱼回收', enabled: true, deleted: false },
    ])

    // The same identifier again: the editor stays open with the service's message.
    await page.getByRole('button', { name: '新增收号渠道' }).click()
    await dialog().getByLabel('标识').fill('ch-xianyu')
    await dialog().getByLabel('名称').fill('重复')
    const refused = await dealer.post('/dictionary-items', { id: 'ch-xianyu', label: '重复', enabled: true, type: 'recovery_channel' })
    expect(refused.status).toBe(409)
    await dialog().getByRole('button', { name: '保存' }).click()
    await page.getByText(refused.body.message).first().waitFor()
    expect(await dialog().getByLabel('名称').inputValue()).toBe('重复')
    await dialog().getByRole('button', { name: '取消' }).click()
    await expect.poll(() => dialog().count()).toBe(0)

    // Edit: the identifier is shown but fixed; the label changes.
    await table('收号渠道列表').getByRole('button', { name: '编辑' }).click()
    await dialog().getByText('编辑收号渠道').waitFor()
    expect(await dialog().getByLabel('标识').isDisabled()).toBe(true)
    expect(await dialog().getByLabel('标识').inputValue()).toBe('ch-xianyu')
    await dialog().getByLabel('名称').fill('闲鱼回收二')
    await dialog().getByRole('button', { name: '保存' }).click()
    await table('收号渠道列表').getByRole('cell', { name: '闲鱼回收二', exact: true }).waitFor()
    expect((await stored('recovery_channel'))[0]).toMatchObject({ id: 'ch-xianyu', label: '闲鱼回收二' })

    // Another tab reloads the table with that type's items.
    await page.getByRole('tab', { name: '账号标签' }).click()
    await table('账号标签列表').getByRole('cell', { name: '贵宾号', exact: true }).waitFor()
    expect(await table('账号标签列表').getByText('闲鱼回收二').count()).toBe(0)
    await page.getByRole('button', { name: '新增账号标签' }).waitFor()

    // Delete with the confirmation; the service keeps the item for history.
    await page.getByRole('tab', { name: '收号渠道' }).click()
    await page.getByRole('button', { name: '闲鱼回收二更多操作' }).click()
    await page.getByRole('menuitem', { name: '删除' }).click()
    await page.getByText('确认删除「闲鱼回收二」？删除后将保留历史关联').waitFor()
    await page.getByRole('button', { name: '确认删除' }).click()
    await page.getByText('字典项已删除').waitFor()
    await table('收号渠道列表').getByText('暂无配置，可先新增当前类型').waitFor()
    expect((await stored('recovery_channel'))[0]).toMatchObject({ id: 'ch-xianyu', deleted: true })
  })
})
