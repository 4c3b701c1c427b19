// The games page and the server page in Chromium: a game created in the editor
// gets its pinyin code; a region and a server are added to its tree.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, startService, type Service } from '../support/service'

describe('games and servers pages', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let api: Client
  const operator = { username: 'gamesOps', password: '游戏管理-2026' }

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    api = new Client(service.origin)
    expect((await api.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect((await api.postEncrypted('/auth/change-initial-credentials', operator)).status).toBe(204)
    page = await (await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })).newPage()
    await signInAs(page, operator, { origin: service.origin })
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('creates a game with a derived code and searches it by pinyin', async () => {
    await page.goto(`${service.origin}/games`)
    await page.getByText('暂无游戏').waitFor()
    await page.getByRole('button', { name: '新增游戏' }).click()
    const dialog = page.getByRole('dialog', { name: '新增游戏' })
    await dialog.getByLabel('名称', { exact: true }).fill('三角洲行动')
    await dialog.getByLabel('所属厂商').fill('网易')
    await expect.poll(() => dialog.getByLabel('UID入库必填').isChecked()).toBe(true)
    await dialog.getByRole('button', { name: '保存' }).click()
    await dialog.waitFor({ state: 'detached' })
    const games = (await api.get('/games')).body.items
    expect(games).toEqual([expect.objectContaining({ name: '三角洲行动', code: 'SJZXD', vendor: '网易' })])
    expect(games[0].fieldSettings.uid).toEqual({ required: true, visible: true })
    await page.getByPlaceholder('搜索游戏名称、拼音或ID').fill('sjz')
    await page.locator(`[data-game-id="${games[0].id}"]`).waitFor()
    await page.getByPlaceholder('搜索游戏名称、拼音或ID').fill('wzry')
    await page.getByText('没有匹配的游戏').waitFor()
  })

  it('adds a region and a server to the tree', async () => {
    const [game] = (await api.get('/games')).body.items
    await page.goto(`${service.origin}/game-servers?gameId=${game.id}`)
    // One main region on the page; the dialog keeps the keyboard focus inside while open.
    await page.getByRole('button', { name: '新增大区' }).waitFor()
    expect(await page.getByRole('main').count()).toBe(1)
    await page.getByRole('button', { name: '新增大区' }).click()
    let dialog = page.getByRole('dialog', { name: '新增游戏区服' })
    await dialog.getByLabel('名称', { exact: true }).waitFor()
    for (let i = 0; i < 12; i++) await page.keyboard.press('Tab')
    expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true)
    await dialog.getByLabel('名称', { exact: true }).fill('QQ登录')
    await dialog.getByRole('button', { name: '保存' }).click()
    await dialog.waitFor({ state: 'detached' })
    const tree = page.getByRole('tree', { name: '三角洲行动区服树' })
    await tree.getByText('QQ登录').waitFor()
    await tree.getByRole('treeitem').first().hover()
    await tree.getByRole('button', { name: '在QQ登录下新增服务器' }).click()
    dialog = page.getByRole('dialog', { name: '新增游戏区服' })
    await dialog.getByLabel('名称', { exact: true }).fill('一区')
    await dialog.getByRole('button', { name: '保存' }).click()
    await dialog.waitFor({ state: 'detached' })
    await tree.getByText('一区').waitFor()
    const servers = (await api.get('/game-servers')).body.items
    const region = servers.find((s: any) => s.name === 'QQ登录')
    expect(region).toMatchObject({ code: 'QQDL', parentId: '' })
    expect(servers.find((s: any) => s.name === '一区')).toMatchObject({ parentId: region.id, selectable: true })
  })

  it('edits the account types as a whole list', async () => {
    await page.getByText('未配置，账号无法录入').waitFor()
    await page.getByRole('button', { name: '维护账号类型' }).click()
    const dialog = page.getByRole('dialog', { name: '三角洲行动账号类型' })
    await dialog.getByRole('button', { name: '新增账号类型' }).click()
    await dialog.getByRole('button', { name: '新增账号类型' }).click()
    await dialog.getByLabel('名称').nth(0).fill('安卓QQ')
    await dialog.getByLabel('名称').nth(1).fill(' 安卓QQ ')
    await dialog.getByRole('button', { name: '保存', exact: true }).click()
    await dialog.getByText('账号类型名称不能重复').waitFor()
    await dialog.getByLabel('名称').nth(1).fill('苹果微信')
    await dialog.getByRole('button', { name: '下移' }).first().click()
    await dialog.getByRole('button', { name: '保存', exact: true }).click()
    await page.getByText('账号类型已保存').first().waitFor()
    await page.getByText('PGWX').waitFor()
    const [game] = (await api.get('/games')).body.items
    expect(game.accountTypes.map((t: any) => [t.name, t.code, t.sortOrder])).toEqual([
      ['苹果微信', 'PGWX', 0],
      ['安卓QQ', 'AZQQ', 1],
    ])
  })
})
