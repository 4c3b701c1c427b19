// The desktop workbench driven through WebDriver (its --automation mode) on a private desktop:
// the program's path, and the few ways the window tests act on its page.
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { repoRoot } from '../../tests/service/harness'
import type { Session } from './webdriver'

export const buildDir = process.env.ORV_BUILD_DIR ?? join(repoRoot, 'build')
export const workbenchBinary = process.env.ORV_WORKBENCH_BIN ?? join(buildDir, 'bin', 'orv-workbench')
export const workbenchReady = existsSync(workbenchBinary)

/** Clicks the first enabled button with exactly this text (a click event, as a keyboard press gives). */
export function clickButton(page: Session, text: string) {
  return page.until(`the button "${text}"`, () =>
    page.execute<boolean>(
      `const b = [...document.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[0] && !e.disabled)
       if (b) b.click()
       return Boolean(b)`,
      text,
    ),
  )
}

/**
 * Signs in through the window's sign-in form and waits for the work window. The form may still be
 * settling when it first shows, so each entry is retried until it took; a field is clicked first,
 * as a person does (the password field opens for typing on focus).
 */
export async function signInWorkbench(page: Session, user: { username: string; password: string }) {
  const enter = async (css: string, text: string) =>
    page.until(`the entry of ${css}`, async () => {
      await (await page.find(css)).click()
      await (await page.find(css)).type(text)
      return (await (await page.find(css)).property('value')) === text
    })
  await enter('#login-username', user.username)
  await enter('#login-password', user.password)
  await clickButton(page, '登录')
  await page.until('the work window', async () => !(await page.url()).includes('/login'), 30_000)
}
