// The attribute designer in Chromium: drag a field from the palette, set its
// properties, save, reload and find it as saved; the preview renders it with
// the form engine.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import type { Page } from 'playwright-core'
import { launchBrowser, signInAs, type TestBrowser } from '../support/browser'
import { Client, startService, type Service } from '../support/service'

describe('attribute designer', () => {
  let service: Service
  let chrome: TestBrowser
  let page: Page
  let api: Client
  const operator = { username: 'catalogOps', password: '目录管理-2026' }
  let gameId = ''

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
    // Replace the initial credentials and create a game over the API; the browser does the rest.
    api = new Client(service.origin)
    expect((await api.login(service.adminUsername, service.adminPassword)).status).toBe(204)
    expect((await api.postEncrypted('/auth/change-initial-credentials', operator)).status).toBe(204)
    const game = await api.post('/games', {
      name: '三角洲行动',
      code: '',
      enabled: true,
      vendor: '',
      iconUrl: '',
      coverUrl: '',
      fieldSettings: {},
    })
    expect(game.status).toBe(200)
    gameId = game.body.id
    const context = await chrome.browser.newContext({ viewport: { width: 1440, height: 900 } })
    page = await context.newPage()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  async function openDesigner() {
    await page.goto(`${service.origin}/games`)
    const card = page.locator(`[data-game-id="${gameId}"]`)
    await card.waitFor()
    await card.getByRole('button', { name: '属性配置' }).click()
    await page.getByRole('dialog', { name: '三角洲行动属性配置' }).waitFor()
    await page.getByRole('tab', { name: '表单设计' }).click()
  }

  it('designs, saves and reloads a field', async () => {
    await signInAs(page, operator, { origin: service.origin })

    await openDesigner()
    await page.dragAndDrop('[data-palette="number"]', '[data-drop-empty]')
    const panel = page.locator('[data-designer-panel]')
    await panel.getByLabel('字段名称').fill('英雄等级')
    await panel.getByLabel('最小值').fill('1')
    await panel.getByLabel('最大值').fill('60')
    await panel.getByLabel('最大值').press('Tab')
    await panel.getByText('只接受整数').click()
    await panel.getByText('入库必填').click()
    await expect.poll(() => page.getByText('有未保存的修改').count()).toBe(1)
    await page.getByRole('button', { name: '保存配置' }).click()
    await page.getByText('属性配置已保存').first().waitFor()
    await expect.poll(() => page.getByText('配置已保存').count()).toBeGreaterThan(0)

    const form = await api.get(`/games/${gameId}/attribute-form`)
    expect(form.body.definitions).toEqual([
      expect.objectContaining({
        label: '英雄等级',
        controlType: 'number',
        valueType: 'number',
        requiredOnIntake: true,
        rules: { min: 1, max: 60, integer: true },
      }),
    ])

    await page.reload()
    await openDesigner()
    await page.locator('[data-designer-canvas]').getByText('英雄等级', { exact: true }).waitFor()
    await page.getByRole('tab', { name: '录入预览' }).click()
    // The form engine renders the generated field: a level select for a small whole-number range.
    const preview = page.getByRole('dialog', { name: '三角洲行动属性配置' })
    await preview.getByText('英雄等级').first().waitFor()
    await preview.getByRole('button', { name: '校验游戏属性' }).click()
    await preview.getByText('此步骤必填').first().waitFor()
    // Not required before listing: the listing phase passes with the field empty.
    await preview.getByRole('button', { name: '准备上架' }).click()
    await preview.getByRole('button', { name: '校验游戏属性' }).click()
    await preview.getByText('当前阶段的游戏属性校验通过').waitFor()

    // A field tile dragged onto a group moves into it.
    await page.getByRole('tab', { name: '表单设计' }).click()
    await page.getByRole('button', { name: '添加分组' }).click()
    const canvas = page.locator('[data-designer-canvas]')
    const group = canvas.locator('[data-section="group"]')
    await group.waitFor()
    await page.dragAndDrop(
      '[data-designer-canvas] [data-section="ungrouped"] [data-designer-key]',
      '[data-designer-canvas] [data-section="group"]',
    )
    await group.getByText('英雄等级', { exact: true }).waitFor()
    expect(await canvas.locator('[data-section="ungrouped"] [data-designer-key]').count()).toBe(0)
  })
})
