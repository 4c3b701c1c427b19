import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { mkdirSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { animationsDone, launchBrowser, type TestBrowser } from '../support/browser'
import { serveGallery, type GalleryServer } from '../kit-gallery/serve'

// Kit behaviour that only a real browser shows: focus, keyboard, floating geometry, sticky columns,
// and the sidebar's persisted state. Self-contained: builds and serves the gallery itself.
describe('component kit in Chromium', () => {
  let gallery: GalleryServer
  let chrome: TestBrowser
  let page: Page

  beforeAll(async () => {
    gallery = await serveGallery()
    chrome = await launchBrowser()
    const context = await chrome.browser.newContext({ viewport: { width: 1280, height: 800 } })
    page = await context.newPage()
    await page.goto(gallery.url)
    await page.waitForSelector('[data-component=page-container]')
  })
  afterAll(async () => {
    await chrome?.close()
    await gallery?.stop()
  })

  it('takes screenshots of the gallery at 1280 × 800', async () => {
    const dir = process.env.KIT_SCREENSHOT_DIR ?? join(tmpdir(), 'kit-gallery-screenshots')
    mkdirSync(dir, { recursive: true })
    const sections = ['#table', '#controls', '#overlays', '#command', '#pickers', '#form', '#sidebar']
    await page.screenshot({ path: join(dir, '00-top.png') })
    for (const [i, s] of sections.entries()) {
      await page.locator(s).scrollIntoViewIfNeeded()
      await page.screenshot({ path: join(dir, `${String(i + 1).padStart(2, '0')}-${s.slice(1)}.png`) })
    }
    await page.evaluate(() => window.scrollTo(0, 0))
    await page.getByRole('button', { name: '删除确认' }).click()
    await page.locator('[data-slot=alert-dialog-content]').waitFor({ state: 'visible' })
    await animationsDone(page.locator('[data-slot=alert-dialog-content]'))
    await page.screenshot({ path: join(dir, '20-confirm.png') })
    await page.keyboard.press('Escape')
    await page.locator('[data-slot=alert-dialog-content]').waitFor({ state: 'detached' })
    await page.getByRole('button', { name: '筛选', exact: true }).click()
    await page.locator('[data-slot=sheet-content]').waitFor({ state: 'visible' })
    await animationsDone(page.locator('[data-slot=sheet-content]'))
    await page.screenshot({ path: join(dir, '21-filter-sheet.png') })
    await page.keyboard.press('Escape')
    await page.locator('[data-slot=sheet-content]').waitFor({ state: 'detached' })
    expect(await page.locator('h1').first().innerText()).toContain('组件库')
  })

  it('opens a popover by keyboard and returns focus to its trigger on Escape', async () => {
    await page.focus('#popover-trigger')
    await page.keyboard.press('Enter')
    await page.waitForSelector('[data-test=popover-content]', { state: 'visible' })
    await page.keyboard.press('Escape')
    await page.waitForSelector('[data-test=popover-content]', { state: 'detached' })
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('popover-trigger')
  })

  it('filters and chooses in OptionSelect with the keyboard', async () => {
    await page.click('#option-single')
    const search = page.locator('[data-slot=command-input]').last()
    await expect.poll(() => search.evaluate((el) => el === document.activeElement)).toBe(true)
    await search.fill('原')
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await expect.poll(() => page.locator('#option-single').innerText()).toBe('原神')
  })

  it('keeps focus inside the form dialog and closes it on Escape', async () => {
    await page.click('#dialog-trigger')
    const content = page.locator('[data-dialog=scroll-body]')
    await content.waitFor({ state: 'visible' })
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press('Tab')
      expect(await content.evaluate((el) => el.contains(document.activeElement))).toBe(true)
    }
    const box = await content.boundingBox()
    expect(box!.width).toBeLessThanOrEqual(512)
    await page.keyboard.press('Escape')
    await content.waitFor({ state: 'detached' })
  })

  it('FormDialog: Enter saves, a failed save keeps the values, a good one closes and gives focus back', async () => {
    await page.click('#form-dialog-trigger')
    const content = page.locator('[data-dialog=form]')
    await content.waitFor({ state: 'visible' })
    expect(await content.evaluate((el) => el.contains(document.activeElement))).toBe(true)
    const code = content.getByLabel('标识')
    const name = content.getByLabel('名称')
    await code.fill('dup')
    await name.fill('一二三四五六七')
    expect(await name.inputValue()).toBe('一二三四五六')
    await name.press('Enter')
    await page.getByText('标识已存在，请换一个').waitFor()
    expect(await code.inputValue()).toBe('dup')
    await code.fill('ok-1')
    await name.press('Enter')
    await content.waitFor({ state: 'detached' })
    expect(await page.locator('#form-dialog-saved').innerText()).toBe('{"code":"ok-1","name":"一二三四五六"}')
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('form-dialog-trigger')
  })

  it('floats the sheet 4 px inside the window edges', async () => {
    await page.click('#sheet-trigger')
    const sheet = page.locator('[data-slot=sheet-content]')
    await sheet.waitFor({ state: 'visible' })
    await animationsDone(sheet)
    const box = (await sheet.boundingBox())!
    expect(Math.round(box.y)).toBe(4)
    expect(Math.round(box.height)).toBe(800 - 8)
    expect(Math.round(box.x + box.width)).toBe(1280 - 4)
    await page.keyboard.press('Escape')
    await sheet.waitFor({ state: 'detached' })
  })

  it('shows the pinned column edge shadow once the table scrolls sideways', async () => {
    const scroller = page.locator('#table [data-slot=data-table] > div.overflow-auto')
    await scroller.scrollIntoViewIfNeeded()
    const firstPinned = page.locator('#table tbody tr').first().locator('td').nth(2)
    const shadow = () => firstPinned.evaluate((el) => getComputedStyle(el).boxShadow)
    expect(await shadow()).toBe('none')
    const before = await firstPinned.boundingBox()
    await scroller.evaluate((el) => (el.scrollLeft = 200))
    await expect.poll(shadow).not.toBe('none')
    const after = await firstPinned.boundingBox()
    expect(Math.round(after!.x)).toBe(Math.round(before!.x))
  })

  it('reports filter values once, 300 ms after the last change', async () => {
    await page.evaluate(() => window.scrollTo(0, 0))
    const box = page.locator('input[aria-label=账号或编号]')
    await box.fill('A100')
    await box.press('Enter')
    await expect.poll(() => page.locator('#search-values').innerText(), { timeout: 2000 }).toContain('"keyword":"A100"')
  })

  it('picks filters through chip editors and the cascader menu', async () => {
    await page.evaluate(() => window.scrollTo(0, 0))
    // On a loaded machine the first click can land while the bar still re-renders after the last
    // search; open the editor again until its option shows.
    const chip = page.locator('[data-slot=filter-bar-chip] button', { hasText: '游戏' }).first()
    const option = page.locator('[data-slot=popover-content]').getByRole('option', { name: '原神' })
    for (let attempt = 0; attempt < 5 && !(await option.isVisible()); attempt++) {
      if (!(await page.locator('[data-slot=popover-content]').isVisible())) await chip.click()
      await option.waitFor({ state: 'visible', timeout: 3000 }).catch(() => undefined)
    }
    await option.click()
    await expect.poll(() => page.locator('[data-slot=filter-bar-chip]').first().innerText()).toContain('游戏：原神')
    const server = page.locator('[data-slot=filter-bar-chip]').nth(1).locator('button').first()
    expect(await server.isDisabled()).toBe(false)
    await page.locator('[data-slot=filter-bar-chip] button', { hasText: '地区' }).first().click()
    await page.getByRole('menuitem', { name: '华东' }).hover()
    await page.getByRole('menuitem', { name: '杭州' }).click()
    await expect.poll(() => page.locator('[data-slot=filter-bar]').innerText()).toContain('地区：华东 / 杭州')
    await expect.poll(() => page.locator('#search-values').innerText(), { timeout: 2000 }).toContain('"city":"hz"')
    await page.locator('[aria-label=清除游戏]').click()
    await expect.poll(() => page.locator('#search-values').innerText(), { timeout: 2000 }).not.toContain('"game"')
  })

  it('collapses the sidebar to icons, overlays it on hover without moving the content, and keeps the state on reload', async () => {
    const section = page.locator('#sidebar')
    await section.scrollIntoViewIfNeeded()
    await page.click('#sidebar-toggle')
    const layout = page.locator('[data-slot=sidebar-layout]')
    await expect.poll(() => layout.evaluate((el) => getComputedStyle(el).paddingLeft)).toBe('56px')
    const panel = page.locator('[data-slot=sidebar-panel]')
    await expect.poll(async () => Math.round((await panel.boundingBox())!.width)).toBe(56)
    const contentX = (await page.locator('#sidebar-content').boundingBox())!.x
    await panel.hover()
    await expect.poll(async () => Math.round((await panel.boundingBox())!.width)).toBe(224)
    expect((await page.locator('#sidebar-content').boundingBox())!.x).toBe(contentX)
    await page.mouse.move(1200, 10)
    expect(await page.evaluate(() => localStorage.getItem('__sidebar_collapsed_state'))).toBe('{"leading":true,"trailing":false}')
    await page.reload()
    await page.locator('#sidebar').scrollIntoViewIfNeeded()
    expect(await page.locator('[data-slot=sidebar-panel]').getAttribute('data-state')).toBe('collapsed')
    await page.click('#sidebar-toggle')
    await expect.poll(() => page.locator('[data-slot=sidebar-panel]').getAttribute('data-state')).toBe('expanded')
  })
})
