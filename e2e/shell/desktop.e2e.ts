// The sign-in in the desktop window: the real program under a private X server with a small window
// manager, against a real service. Signed out the window is 800 × 600 and fixed; signed in it is
// resizable (minimum 1152 × 720) and maximised.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { registerTenant, signInOperator, startService, type Service } from '../../tests/service/harness'
import { saveScreen } from '../support/screen'
import { repoRoot } from '../support/service'

const build = process.env.ORV_BUILD_DIR ?? join(repoRoot, 'build')
const workbench = process.env.ORV_WORKBENCH_BIN ?? join(build, 'bin', 'orv-workbench')
const windowManager = process.env.ORV_TEST_WM ?? join(build, 'tests', 'host', 'bin', 'orv-test-wm')
const ready = existsSync(workbench) && existsSync(windowManager) && existsSync('/usr/bin/Xvfb') && existsSync('/usr/bin/xdotool')

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function until<T>(what: string, probe: () => T | undefined | false, timeout = 20000): Promise<T> {
  const end = Date.now() + timeout
  for (;;) {
    const value = probe()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(100)
  }
}

describe.skipIf(!ready)('the desktop window', () => {
  let service: Service
  let xvfb: ChildProcess
  let wm: ChildProcess
  let host: ChildProcess | undefined
  let display = ''
  const profile = mkdtempSync(join(tmpdir(), 'orv-desktop-'))
  // the X server's screen, kept as a file so that a failure can show what the window showed
  const screens = mkdtempSync(join(tmpdir(), 'orv-desktop-screen-'))
  let failed = false
  let dealer: { username: string; password: string }

  const x = (cmd: string, args: string[]) => execFileSync(cmd, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' }).trim()

  function geometry(id: string) {
    const out = x('xdotool', ['getwindowgeometry', '--shell', id])
    const get = (k: string) => Number(new RegExp(`^${k}=(\\d+)$`, 'm').exec(out)?.[1])
    return { width: get('WIDTH'), height: get('HEIGHT') }
  }

  beforeAll(async () => {
    service = await startService()
    const { client } = await signInOperator(service)
    dealer = await registerTenant(service, client)

    xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp', '-noreset', '-fbdir', screens], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    display = await new Promise<string>((ok, fail) => {
      let text = ''
      xvfb.stdout!.on('data', (d) => {
        text += d
        if (text.includes('\n')) ok(`:${text.trim()}`)
      })
      xvfb.once('exit', () => fail(new Error('Xvfb ended')))
    })
    wm = spawn(windowManager, [], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' })
    await sleep(300)
  })

  afterAll(async () => {
    host?.kill('SIGTERM')
    wm?.kill('SIGTERM')
    xvfb?.kill('SIGTERM')
    await service?.cleanup()
    rmSync(profile, { recursive: true, force: true })
    if (!failed) rmSync(screens, { recursive: true, force: true })
  })

  // A retry starts a fresh window; the screens of failed attempts stay in the screen folder.
  it('signs in at 800 × 600 and then works maximised', { retry: 2 }, async () => {
    if (host) {
      host.kill('SIGKILL')
      await sleep(300)
    }
    host = spawn(workbench, [], {
      env: {
        ...process.env,
        DISPLAY: display,
        ORV_SERVICE_ORIGIN: service.origin,
        XDG_DATA_HOME: join(profile, 'data'),
        XDG_CACHE_HOME: join(profile, 'cache'),
        XDG_CONFIG_HOME: join(profile, 'config'),
        NO_AT_BRIDGE: '1',
        WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    })
    let errors = ''
    host.stderr!.on('data', (d) => (errors += d))

    const id = await until('the window', () => {
      try {
        return x('xdotool', ['search', '--onlyvisible', '--pid', String(host!.pid)]).split('\n')[0] || undefined
      } catch {
        return undefined
      }
    })
    // signed out: the fixed sign-in window
    await until('the sign-in size', () => {
      const g = geometry(id)
      return g.width === 800 && g.height === 600
    })
    const hints = x('xprop', ['-id', id, 'WM_NORMAL_HINTS'])
    expect(hints).toMatch(/minimum size: 800 by 600/)
    expect(hints).toMatch(/maximum size: 800 by 600/)

    // The form sits in the middle of the fixed window: click into each field, replace what it
    // holds and type. A loaded machine may still be building the page when the keys arrive, so
    // the entry is made again until the window turns into the work window.
    const maximised = () => {
      const g = geometry(id)
      return g.width > 1152 && g.height > 720
    }
    // The small window manager leaves the keyboard focus following the pointer, so a popup of the
    // page under the pointer could take the keys: the window is given the focus outright first.
    const typeInto = (x0: number, y0: number, text: string) => {
      x('xdotool', ['windowfocus', '--sync', id])
      x('xdotool', ['mousemove', '--window', id, String(x0), String(y0), 'click', '1'])
      x('xdotool', ['key', 'ctrl+a'])
      x('xdotool', ['type', '--delay', '30', text])
    }
    const signInByKeyboard = async () => {
      typeInto(400, 240, dealer.username)
      await sleep(200)
      typeInto(360, 327, dealer.password)
      x('xdotool', ['key', 'Return'])
    }
    await sleep(1500)
    for (let attempt = 1; ; attempt++) {
      await signInByKeyboard()
      // signed in: resizable with the work minimum, and maximised
      const done = await until('the maximised work window', maximised, 15000).then(
        () => true,
        (err) => {
          const shot = saveScreen(screens, `attempt-${Date.now()}-${attempt}`)
          failed = true
          if (attempt < 3) return false
          throw new Error(`${err.message} (screen: ${shot ?? 'none'})\n${errors}\n${service.output().slice(-3000)}`)
        },
      )
      if (done) break
    }
    const workHints = x('xprop', ['-id', id, 'WM_NORMAL_HINTS'])
    expect(workHints).toMatch(/minimum size: 1152 by 720/)
    expect(workHints).not.toMatch(/maximum size: 800 by 600/)
    expect(x('xprop', ['-id', id, '_NET_WM_STATE'])).toMatch(/_NET_WM_STATE_MAXIMIZED_VERT/)
    expect(readFileSync('/proc/' + host.pid + '/cmdline', 'utf8')).toContain('orv-workbench')
  })
})
