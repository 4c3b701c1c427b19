// The personal centre in Chromium: a dealer renames themself (the header follows), picks a built-in
// avatar and uploads a picture, is asked before leaving unsaved changes, sees the sign-in devices
// with "本机", and changes the password, landing on the sign-in page.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, registerTenant, signIn, signInOperator, startService, type Service } from '../support/service'
import { png } from '../../tests/service/pictures'

describe('personal centre', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let dealer: Client
  let login = { username: '', password: '' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    const { client: operator } = await signInOperator(service)
    const tenant = await registerTenant(service, operator)
    dealer = tenant.client
    login = { username: tenant.username, password: tenant.password }
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  const textbox = (name: string) => page.getByRole('textbox', { name, exact: true })

  it('edits the profile and the avatar, and asks before leaving changes', async () => {
    await signInAs(page, login, { origin: service.origin })
    await page.goto(`${service.origin}/settings/profile`)
    await expect.poll(() => textbox('登录账号').inputValue()).toBe(login.username)
    await textbox('显示名称').fill('王小明')
    await page.getByRole('button', { name: '保存资料' }).click()
    await page.getByText('个人资料已保存').first().waitFor()
    expect((await dealer.get('/auth/me')).body.displayName).toBe('王小明')

    await page.getByRole('button', { name: '更换头像' }).first().click()
    const dialog = page.getByRole('dialog')
    await dialog.getByRole('radio', { name: '内置头像3' }).click()
    await dialog.getByText('待保存').waitFor()
    await dialog.getByRole('button', { name: '保存' }).click()
    await page.getByText('头像已更新').first().waitFor()
    expect((await dealer.get('/auth/profile')).body.avatar).toBe('builtin:03')
    // the header shows the new name with the avatar
    await page.getByRole('img', { name: '王小明的头像' }).first().waitFor()

    await page.getByRole('button', { name: '更换头像' }).first().click()
    const chooser = page.waitForEvent('filechooser')
    await dialog.getByRole('button', { name: '选择图片' }).click()
    await (await chooser).setFiles({ name: 'me.png', mimeType: 'image/png', buffer: png(300, 200) })
    await dialog.getByText('me.png').waitFor()
    await dialog.getByRole('button', { name: '保存' }).click()
    await page.getByText('头像已更新').first().waitFor()
    await expect.poll(async () => (await dealer.get('/auth/profile')).body.avatar.startsWith('data:image/png;base64,')).toBe(true)

    await textbox('联系电话').fill('13900000000')
    await page.getByRole('tab', { name: '登录记录' }).click()
    await page.getByText('离开当前页面？').first().waitFor()
    await page.getByRole('button', { name: '继续编辑' }).click()
    expect(await textbox('联系电话').inputValue()).toBe('13900000000')
  })

  it('lists the sign-in devices with this one marked', async () => {
    await signIn(service, login.username, login.password)
    await page.goto(`${service.origin}/settings/devices`)
    const table = page.getByRole('table', { name: '登录记录' })
    await table.getByText('本机').waitFor()
    await expect.poll(async () => (await table.locator('tbody tr').count()) >= 2).toBe(true)
    await table.getByText('在线').first().waitFor()
  })

  it('changes the password and goes to sign-in', async () => {
    await page.goto(`${service.origin}/settings/security`)
    const field = (name: string) => page.getByLabel(name, { exact: true })
    await field('当前密码').fill(login.password)
    await field('新密码').fill('short')
    await field('确认新密码').fill('short')
    await page.getByRole('button', { name: '修改密码' }).click()
    await page.getByText('新密码需为8–72字节').waitFor()
    await field('新密码').fill('Password-New1')
    await field('确认新密码').fill('Password-New1')
    await page.getByRole('button', { name: '修改密码' }).click()
    await page.waitForURL(/\/login/)
    await page.getByText('密码已修改，请重新登录').first().waitFor()
    expect((await dealer.get('/auth/me')).status).toBe(401)
    await signIn(service, login.username, 'Password-New1')
  })
})
