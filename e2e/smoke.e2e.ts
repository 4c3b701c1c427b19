import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { startService, type Service } from './support/service'
import { launchBrowser, type TestBrowser } from './support/browser'

describe('the interface served by the service', () => {
  let service: Service
  let chrome: TestBrowser

  beforeAll(async () => {
    service = await startService()
    chrome = await launchBrowser()
  })
  afterAll(async () => {
    await chrome?.close()
    await service?.cleanup()
  })

  it('mounts the application into #app with the product title', async () => {
    const page = await chrome.browser.newPage()
    await page.goto(service.origin + '/')
    await page.waitForFunction(() => (document.querySelector('#app')?.childElementCount ?? 0) > 0)
    expect(await page.title()).toContain('Orvane号商工作台')
  })

  it('answers an unknown API path with JSON, never with the page', async () => {
    const res = await fetch(service.origin + '/api/v1/no-such-thing')
    expect(res.status).toBe(404)
    const body = await res.json()
    expect(body).toMatchObject({ code: expect.any(String), requestId: expect.any(String) })
    expect(body.message).toMatch(/[\u3400-\u9fff]/)
  })
})
