// The operator's trading-platform pages in Chromium against the stand-in marketplace: the switch
// that opens a platform to merchants (asked before disabling, always showing the stored state), the
// sync accounts set, changed and deleted through their dialog, a 螃蟹 sync account signed in on the
// real platform login machine, and then, through that machine, the 螃蟹 directory synchronised,
// a game enabled with its 盼之 match, its publish-page configuration captured twice (automatic and
// confirmed imports), the game marked adapted, a sync queued while the machine is off, and a game
// created from the directory in the new-game editor.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { pairDevice } from '../../tests/service/agent-client'
import { startMarket, type Market } from '../../tests/service/market'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, signInOperator, startService, type Service } from '../support/service'
import type { Session } from '../support/webdriver'
import { Desktop, desktopReady } from '../agent/desktop'

// The stand-in's 螃蟹 directory: one game with a publish page worth capturing, one left for the
// new-game editor, and fillers.
const starSea = {
  id: '101',
  name: '星海远征',
  opened: true,
  batchImport: true,
  templateDate: '2026-12-01',
  fields: [
    { key: 'rank', label: '段位', required: true, control: 'select', options: [{ value: 'gold', label: '黄金' }], modes: ['single'] },
  ],
  selectors: [{ key: 'accountType', label: '账号类型', options: [{ value: 'official', label: '官服' }] }],
  servers: [{ id: 's1', name: '一区' }],
  shots: [{ key: 'auto', label: '自动截图' }],
}
const directory = [
  starSea,
  { id: '102', name: '云海漫游', opened: false },
  ...Array.from({ length: 23 }, (_, i) => ({ id: String(200 + i), name: `测试游戏${i + 1}`, opened: i % 2 === 0 })),
]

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
    await market.call('PUT', '/games', { platform: 'pangxie', games: directory })
    await market.call('PUT', '/games', { platform: 'panzhi', games: [{ id: '301', name: '星海远征' }] })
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

  // Signs a sync account in on the machine: its row in "同步账号登录", the platform's own page.
  async function signInOnMachine(id: string, siteUrl: string, who: { account: string; password: string }) {
    const main = await agent!.handle()
    const rowText = () => agent!.execute<string>(`return document.querySelector('li[data-id="${id}"]')?.innerText ?? ''`)
    await agent!.until('the sync account in the list', async () => (await rowText()).includes('同步账号'))
    // The login window opens two web views; on a loaded machine that takes a while. A click that
    // lands while the list is being redrawn (a new "targets" message) opens nothing: click again.
    let platformPage = ''
    for (let attempt = 0; attempt < 3 && !platformPage; attempt++) {
      await agent!.switchTo(main)
      await agent!.execute(`document.querySelector('li[data-id="${id}"] button').click()`)
      platformPage = await agent!.switchToUrl((u) => u.startsWith(siteUrl), 20_000).catch(() => '')
    }
    if (!platformPage) throw new Error('the login window did not open')
    const bar = await agent!.switchToUrl((u) => u.startsWith('agent://app/login.html'), 45_000)
    await agent!.switchTo(platformPage)
    await agent!.until('the login form', async () => (await agent!.url()).endsWith('/login') && (await agent!.find('#login-form')))
    await (await agent!.find('#account')).type(who.account)
    await (await agent!.find('#password')).type(who.password)
    await (await agent!.find('#submit')).click()
    await agent!.switchTo(bar)
    await agent!.until('登录成功', async () => (await (await agent!.find('#status')).text()) === '登录成功', 30000)
    await agent!.switchTo(main)
  }

  it.skipIf(!desktopReady)('signs the sync accounts in on the platform login machine', { timeout: 120_000 }, async () => {
    const device = await pairDevice(service, operator, 'ops-pc', { kind: 'platform' })
    desktop = new Desktop()
    await desktop.start()
    desktop.writeDevice(service.origin, device, 'ops-pc')
    agent = await desktop.agent(service.origin)
    await agent.until('已连接', async () => (await (await agent!.find('#conn')).text()) === '已连接', 30000)
    await agent.until('the sync-account tab', async () => (await (await agent!.find('#tab-targets')).text()) === '同步账号登录')

    await signInOnMachine((await account('pangxie')).id, market.urls.pangxie, seller)
    expect(await account('pangxie')).toMatchObject({ connectionStatus: 'verified', externalUserId: seller.userId })
    await page.reload()
    const cell = page.getByTestId('sync-account-pangxie')
    await cell.getByText('已登录').waitFor()
    await cell.getByText(seller.userId).waitFor()

    // the 盼之 game list is read with 盼之's own sync account
    await market.call('POST', '/sellers', { platform: 'panzhi', account: 'pz-ops', password: 'pz-ops-pass-1' })
    expect((await api.postEncrypted('/saas/sync-accounts', { channelCode: 'panzhi', notes: '' })).status).toBe(201)
    await signInOnMachine((await account('panzhi')).id, market.urls.panzhi, { account: 'pz-ops', password: 'pz-ops-pass-1' })
    expect((await account('panzhi')).connectionStatus).toBe('verified')
  })
  // Everything below runs through the platform login machine signed in above.
  const onMachine = it.skipIf(!desktopReady)
  const directoryDialog = () => page.getByRole('dialog', { name: '螃蟹游戏' })
  const entry = async (keyword: string) =>
    (await api.get(`/saas/platform-games?keyword=${encodeURIComponent(keyword)}`)).body.items.find((g: any) => g.name === keyword)
  const gameRow = (name: string) =>
    directoryDialog()
      .getByRole('row')
      .filter({ has: page.getByText(name, { exact: true }) })

  async function openDirectory() {
    await page.goto(`${service.origin}/games`)
    await page.getByRole('button', { name: '螃蟹游戏' }).click()
    await directoryDialog().getByTestId('platform-agent-bar').waitFor()
  }

  onMachine('synchronises the 螃蟹 directory through the machine and fills the table', { timeout: 90_000 }, async () => {
    // the first directory page answers slowly, so the running sync can be seen
    await market.call('POST', '/faults', { platform: 'pangxie', pathPrefix: '/api/game/directory', kind: 'delay', ms: 2500, count: 1 })
    await openDirectory()
    const dialog = directoryDialog()
    await dialog.getByText('ops-pc').waitFor()
    await dialog.getByText('在线', { exact: true }).waitFor()
    await dialog.getByText('暂无记录，平台登录机上线后点「立即同步」').waitFor()
    await dialog.getByRole('button', { name: '立即同步' }).click()
    await toast('已开始同步，完成后自动刷新')
    await dialog
      .getByTestId('directory-line')
      .getByText(/^正在同步/)
      .waitFor()
    await gameRow('星海远征').waitFor({ timeout: 30_000 })
    await dialog
      .getByTestId('directory-line')
      .getByText(/^同步于 .+ · 共 25 个，商家已开通 13 个 · 待适配 0 个 · 已适配 0 个$/)
      .waitFor()
    const star = gameRow('星海远征')
    for (const text of ['螃蟹 ID 101', '商家已开通', '支持批量导入', '未启用']) await star.getByText(text).first().waitFor()

    // the filters ask the service
    await dialog.getByPlaceholder('搜索游戏名称或螃蟹游戏 ID').fill('云海')
    await dialog.getByPlaceholder('搜索游戏名称或螃蟹游戏 ID').press('Enter')
    await expect.poll(() => dialog.getByRole('row').count()).toBe(2)
    await gameRow('云海漫游').getByText('商家未开通').waitFor()
    await dialog.getByPlaceholder('搜索游戏名称或螃蟹游戏 ID').fill('')
    await dialog.getByPlaceholder('搜索游戏名称或螃蟹游戏 ID').press('Enter')
    await gameRow('星海远征').waitFor()
  })

  onMachine('enables a game with its exact 盼之 match filled in', async () => {
    // the 盼之 game list is read after the directory
    const id = (await entry('星海远征')).id
    await expect
      .poll(async () => (await api.get(`/saas/platform-games/${id}/panzhi-matches`)).body, { timeout: 30_000 })
      .toMatchObject({ ready: true, items: [{ id: '301', name: '星海远征', exact: true }] })
    await gameRow('星海远征').getByRole('button', { name: '启用' }).click()
    const dialog = page.getByRole('dialog', { name: '启用「星海远征」' })
    await dialog.getByText('星海远征 · 301').waitFor()
    await expect.poll(() => dialog.getByLabel('盼之游戏 ID').inputValue()).toBe('301')
    await dialog.getByRole('button', { name: '确认启用' }).click()
    await toast('已启用「星海远征」，适配完成后标记已适配')
    await dialog.waitFor({ state: 'detached' })
    await gameRow('星海远征').getByText('待适配').waitFor()
    await gameRow('星海远征').getByText('ID 301').waitFor()
    expect(await entry('星海远征')).toMatchObject({ status: 'enabled', panzhiGameId: '301', gameName: '星海远征' })
  })

  onMachine(
    'captures the publish page, imports new options and server ids itself and the new field on request',
    { timeout: 120_000 },
    async () => {
      const gameId = (await entry('星海远征')).gameId
      // an attribute and a region named as the platform's field and server: the first capture links them
      const rank = (
        await api.post(`/games/${gameId}/attribute-definitions`, {
          groupId: '',
          code: 'rank',
          label: '段位',
          controlType: 'select',
          valueType: 'option',
          rules: {},
          sortOrder: 0,
          enabled: true,
          requiredOnIntake: false,
          requiredOnListing: false,
          isPublic: false,
          filterable: false,
        })
      ).body
      await api.post(`/games/${gameId}/attribute-options`, {
        attributeId: rank.id,
        code: 'gold',
        label: '黄金',
        enabled: true,
        sortOrder: 0,
      })
      const region = await api.post('/game-servers', { gameId, parentId: '', name: '一区', selectable: true })
      expect(region.status, JSON.stringify(region.body)).toBeLessThan(300)

      const dialog = directoryDialog()
      const configLine = dialog.getByTestId('config-line')
      await dialog.getByRole('button', { name: '同步配置' }).click()
      await toast('已开始同步已启用游戏的发布页配置')
      await configLine.getByText(/^配置快照：同步于 .+ · 已启用游戏 1 个$/).waitFor({ timeout: 30_000 })
      expect(await configLine.getByText('待确认变化').count()).toBe(0)

      // the platform gains an option and a field, and the server's id changes
      await market.call('PUT', '/games/pangxie/101', {
        ...starSea,
        fields: [
          { ...starSea.fields[0], options: [...starSea.fields[0].options, { value: 'diamond', label: '钻石' }] },
          { key: 'hero', label: '英雄', required: false, control: 'checkbox', options: [{ value: 'a', label: '阿离' }], modes: ['single'] },
        ],
        servers: [{ id: 's1-new', name: '一区' }],
      })
      await dialog.getByRole('button', { name: '同步配置' }).click()
      await configLine.getByText('待确认变化 1 项').waitFor({ timeout: 30_000 })
      const form = (await api.get(`/games/${gameId}/attribute-form`)).body
      expect(form.options.filter((o: any) => o.attributeId === rank.id).map((o: any) => o.label)).toEqual(['黄金', '钻石'])
      expect(form.definitions.map((d: any) => d.label)).toEqual(['段位'])

      await dialog.getByRole('button', { name: '查看快照' }).click()
      const list = page.getByRole('dialog', { name: '游戏配置快照' })
      await list.getByTestId('config-pangxie').getByText('待确认 1').waitFor()
      await list.getByTestId('config-pangxie').getByRole('button', { name: '查看' }).click()
      const detail = page.getByRole('dialog', { name: '星海远征 · 螃蟹配置快照' })
      await detail.getByText('变化（待确认 1）').waitFor()
      const changes = detail.getByTestId('config-change')
      await expect
        .poll(() => changes.evaluateAll((rows) => rows.map((r) => r.getAttribute('data-status'))))
        .toEqual(['pending', 'auto', 'auto'])
      await changes.first().getByText('新字段').waitFor()
      await detail.getByRole('checkbox', { name: '全选待确认变化' }).click()
      await detail.getByRole('button', { name: '导入所选' }).click()
      await toast('已导入所选变化')
      await changes.filter({ hasText: '新字段' }).getByText('已导入').waitFor()
      expect(await changes.getByRole('checkbox').count()).toBe(0)
      const after = (await api.get(`/games/${gameId}/attribute-form`)).body
      const hero = after.definitions.find((d: any) => d.label === '英雄')
      expect(hero).toMatchObject({ controlType: 'multi_select' })
      expect(after.options.filter((o: any) => o.attributeId === hero.id).map((o: any) => o.label)).toEqual(['阿离'])

      await detail.getByRole('tab', { name: '字段 2' }).click()
      await detail.getByRole('table', { name: '配置字段' }).getByText('黄金、钻石').waitFor()
      await detail.getByRole('tab', { name: '区服与截图方式' }).click()
      await detail.getByRole('tree', { name: '平台区服' }).getByText('· ID s1-new').waitFor()
      await page.keyboard.press('Escape')
      await detail.waitFor({ state: 'detached' })
      await page.keyboard.press('Escape')
      await list.waitFor({ state: 'detached' })
      await configLine.getByText('待确认变化').waitFor({ state: 'detached' })
    },
  )

  onMachine('marks the game adapted once it has an account type', async () => {
    const ask = async () => {
      await gameRow('星海远征').getByRole('button', { name: '标记已适配' }).click()
      await page.getByText('确认账号类型、区服、游戏属性与导入或发布配置已就绪，标记后「星海远征」开放入库与上架').waitFor()
      await page.getByRole('alertdialog').getByRole('button', { name: '标记已适配' }).click()
    }
    await ask()
    await page
      .getByText(/「星海远征」还不能标记已适配：.*没有启用的账号类型/)
      .first()
      .waitFor()
    expect((await entry('星海远征')).status).toBe('enabled')

    const gameId = (await entry('星海远征')).gameId
    expect((await api.patch(`/games/${gameId}`, { accountTypes: [{ name: '官服', code: 'GF', enabled: true }] })).status).toBe(200)
    await page.getByRole('alertdialog').waitFor({ state: 'detached' })
    await ask()
    await toast('「星海远征」已适配')
    await gameRow('星海远征').getByText('已适配').first().waitFor()
    expect((await entry('星海远征')).status).toBe('adapted')
  })

  onMachine('queues a sync while the machine is off and runs it when the machine comes back', { timeout: 120_000 }, async () => {
    const before = (await api.get('/saas/platform-games')).body.sync.pangxie.checkedAt
    await agent!.close()
    agent = undefined
    const bar = directoryDialog().getByTestId('platform-agent-bar')
    await expect
      .poll(async () => {
        await bar.getByRole('button', { name: '刷新平台登录机状态' }).click()
        return bar.getByText('平台登录机离线，平台同步任务排队等待上线后执行').count()
      })
      .toBe(1)
    await directoryDialog().getByRole('button', { name: '立即同步' }).click()
    await toast('平台登录机离线，同步已排队，上线后自动执行')
    await bar.getByText('平台登录机离线，平台同步任务排队等待上线后执行（游戏目录同步已排队）').waitFor()
    expect((await api.get('/saas/platform-agent')).body.queued).toBe(true)

    agent = await desktop!.agent(service.origin)
    await expect.poll(async () => (await api.get('/saas/platform-games')).body.sync.pangxie.checkedAt, { timeout: 60_000 }).not.toBe(before)
    await expect.poll(async () => (await api.get('/saas/platform-agent')).body.queued).toBe(false)
  })

  onMachine('creates a game from a directory entry in the new-game editor', async () => {
    await page.goto(`${service.origin}/games`)
    await page.getByRole('button', { name: '新增游戏' }).click()
    const editor = page.getByRole('dialog', { name: '新增游戏' })
    const picker = editor.getByTestId('synced-game-picker')
    await picker.getByText('螃蟹目录还有 24 个未启用游戏，创建后自动带上名称、图标和平台关联').waitFor()
    await picker.getByPlaceholder('搜索游戏名称或螃蟹 ID').fill('云海')
    await picker.getByText('找到 1 个，创建后自动带上名称、图标和平台关联').waitFor()
    await picker.getByRole('button', { name: '创建云海漫游' }).click()
    const enable = page.getByRole('dialog', { name: '启用「云海漫游」' })
    await enable.getByText('没有名称相近的盼之游戏').waitFor()
    await enable.getByRole('button', { name: '确认启用' }).click()
    await toast('已创建「云海漫游」，适配完成后在「螃蟹游戏」标记已适配')
    await editor.waitFor({ state: 'detached' })
    expect(await entry('云海漫游')).toMatchObject({ status: 'enabled', gameName: '云海漫游' })
    expect((await api.get('/games')).body.items.map((g: any) => g.name)).toContain('云海漫游')
  })
  onMachine('shows the imported option in the attribute designer and the new platform id on the servers page', async () => {
    const gameId = (await entry('星海远征')).gameId
    await page.goto(`${service.origin}/games`)
    await page.locator(`[data-game-id="${gameId}"]`).getByRole('button', { name: '属性配置' }).click()
    const designer = page.getByRole('dialog', { name: '星海远征属性配置' })
    await page.getByRole('tab', { name: '表单设计' }).click()
    await page.locator('[data-designer-canvas]').getByText('段位', { exact: true }).first().click()
    await expect
      .poll(() => designer.getByLabel('选项名称').evaluateAll((inputs) => inputs.map((i) => (i as HTMLInputElement).value)))
      .toEqual(['黄金', '钻石'])
    await page.keyboard.press('Escape')

    await page.goto(`${service.origin}/game-servers?gameId=${gameId}`)
    await page.getByRole('tree', { name: '星海远征区服树' }).getByText('一区').waitFor()
    await page
      .getByText(/s1-new/)
      .first()
      .waitFor()
  })
})
