// Debian's Chromium driven by playwright-core; never a downloaded browser.
// Playwright gives every launch a fresh temporary profile of its own (it refuses --user-data-dir).
import { chromium, type Browser, type Locator, type Page } from 'playwright-core'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'

export interface TestBrowser {
  browser: Browser
  close: () => Promise<void>
}

export async function launchBrowser(): Promise<TestBrowser> {
  const profile = mkdtempSync(join(tmpdir(), 'orv-chromium-'))
  const browser = await chromium.launch({
    executablePath: process.env.ORV_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  })
  return {
    browser,
    close: async () => {
      await browser.close()
      rmSync(profile, { recursive: true, force: true })
    },
  }
}

export interface SignInOptions {
  // Open <origin>/login first (default: sign in on the page as it is, already at the sign-in form).
  origin?: string
  // Set "记住账号（15 天）" to this value before signing in (default: leave it as it is).
  remember?: boolean
  // Wait until the page has left /login (default true).
  leave?: boolean
}

// Signs in through the sign-in page as a person does: username, password, the 登录 button.
export async function signInAs(page: Page, user: { username: string; password: string }, options: SignInOptions = {}): Promise<void> {
  if (options.origin) await page.goto(`${options.origin}/login`)
  await page.locator('#login-username').waitFor()
  await page.fill('#login-username', user.username)
  await page.click('#login-password')
  await page.fill('#login-password', user.password)
  if (options.remember !== undefined) {
    const box = page.getByLabel('记住账号（15 天）')
    if ((await box.isChecked()) !== options.remember) await box.click()
  }
  await page.getByRole('button', { name: '登录', exact: true }).click()
  if (options.leave ?? true) await page.waitForURL((url) => !url.pathname.startsWith('/login'))
}

// Resolves when the element's CSS animations and transitions (its own and its descendants') have
// finished: wait for this instead of a fixed time before measuring or taking a picture.
export async function animationsDone(target: Locator): Promise<void> {
  await target.evaluate((el) => Promise.all(el.getAnimations({ subtree: true }).map((a) => a.finished)).then(() => undefined))
}
