// A private desktop for the login machine's window tests: an Xvfb of its own, the test window
// manager, private XDG folders, and the agent driven through WebKitWebDriver in its automation mode.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { repoRoot } from '../../tests/service/harness'
import { WebDriver, type Session } from '../support/webdriver'

const build = process.env.ORV_BUILD_DIR ?? join(repoRoot, 'build')
export const agentBinary = process.env.ORV_AGENT_BIN ?? join(build, 'bin', 'orv-agent')
const windowManager = process.env.ORV_TEST_WM ?? join(build, 'tests', 'host', 'bin', 'orv-test-wm')
const webDriverBinary = '/usr/bin/WebKitWebDriver'

export const desktopReady =
  existsSync(agentBinary) &&
  existsSync(windowManager) &&
  existsSync(webDriverBinary) &&
  existsSync('/usr/bin/Xvfb') &&
  existsSync('/usr/bin/xdotool')

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

export async function until<T>(
  what: string,
  probe: () => T | undefined | false | Promise<T | undefined | false>,
  timeout = 20000,
): Promise<T> {
  const end = Date.now() + timeout
  let last: unknown
  for (;;) {
    try {
      const value = await probe()
      if (value) return value
    } catch (err) {
      last = err
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (${String(last)})` : ''}`)
    await sleep(120)
  }
}

export class Desktop {
  root = mkdtempSync(join(tmpdir(), 'orv-agent-e2e-'))
  display = ''
  dataDir = join(this.root, 'agent')
  private xvfb?: ChildProcess
  private wm?: ChildProcess
  private driver?: WebDriver
  private spawned: ChildProcess[] = []

  // The environment of everything started on this desktop.
  env(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
    return {
      ...process.env,
      DISPLAY: this.display,
      GDK_BACKEND: 'x11',
      HOME: join(this.root, 'home'),
      XDG_DATA_HOME: join(this.root, 'data'),
      XDG_CONFIG_HOME: join(this.root, 'config'),
      XDG_CACHE_HOME: join(this.root, 'cache'),
      XDG_RUNTIME_DIR: join(this.root, 'run'),
      DBUS_SESSION_BUS_ADDRESS: 'disabled:',
      NO_AT_BRIDGE: '1',
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      ...extra,
    }
  }

  async start() {
    for (const d of ['home', 'data', 'config', 'cache', 'run']) mkdirSync(join(this.root, d), { recursive: true })
    chmodSync(join(this.root, 'run'), 0o700)
    this.xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'pipe', 'ignore'],
    })
    this.display = await new Promise<string>((ok, fail) => {
      let text = ''
      this.xvfb!.stdout!.on('data', (d) => {
        text += d
        if (text.includes('\n')) ok(`:${text.trim()}`)
      })
      this.xvfb!.once('exit', () => fail(new Error('Xvfb ended')))
    })
    this.wm = spawn(windowManager, [], { env: this.env(), stdio: 'ignore' })
    await sleep(300)
  }

  // Leaves a pairing made through the API in the agent's data folder, as its sign-in would.
  writeDevice(service: string, device: { deviceId: string; token: string; owner: unknown; userName: string }, deviceName: string) {
    mkdirSync(this.dataDir, { recursive: true })
    const file = join(this.dataDir, 'device.json')
    writeFileSync(file, JSON.stringify({ service, deviceName, ...device }), { mode: 0o600 })
  }

  // The agent under WebDriver; `service` prefills the sign-in form.
  async agent(service: string, extraArgs: string[] = []): Promise<Session> {
    if (!this.driver) this.driver = await WebDriver.start(this.env({ ORV_SERVICE_ORIGIN: service }))
    return this.driver.session(agentBinary, ['--automation', '--data', this.dataDir, ...extraArgs])
  }

  // Runs a program on this desktop and waits for its end.
  run(cmd: string, args: string[], extra: Record<string, string> = {}): { code: number; out: string } {
    try {
      const out = execFileSync(cmd, args, { env: this.env(extra), encoding: 'utf8', timeout: 20000 })
      return { code: 0, out }
    } catch (err: any) {
      return { code: err.status ?? -1, out: `${err.stdout ?? ''}${err.stderr ?? ''}` }
    }
  }

  // Runs a program that may leave a process behind (gio open, a start of the agent): waits for the
  // program's own exit, not for the end of output a started child would keep open.
  exitCode(cmd: string, args: string[], extra: Record<string, string> = {}): Promise<number | null> {
    const p = spawn(cmd, args, { env: this.env(extra), stdio: 'ignore' })
    return new Promise((ok) => p.once('exit', (code) => ok(code)))
  }

  // Starts a program on this desktop without waiting (killed at the end).
  spawn(cmd: string, args: string[], extra: Record<string, string> = {}): ChildProcess {
    const p = spawn(cmd, args, { env: this.env(extra), stdio: 'ignore' })
    this.spawned.push(p)
    return p
  }

  x(args: string[]): string {
    return execFileSync('xdotool', args, { env: this.env(), encoding: 'utf8' }).trim()
  }

  // Visible top-level windows whose title matches.
  visibleWindows(title: string): string[] {
    try {
      return this.x(['search', '--onlyvisible', '--name', title]).split('\n').filter(Boolean)
    } catch {
      return []
    }
  }

  // The first visible window whose title matches, if any.
  window(title: string): string | undefined {
    return this.visibleWindows(title)[0]
  }

  // The process ids of running agents on this desktop (by their data folder).
  agentPids(): number[] {
    try {
      return execFileSync('pgrep', ['-x', 'orv-agent'], { encoding: 'utf8' })
        .split('\n')
        .filter(Boolean)
        .map(Number)
        .filter((pid) => {
          try {
            // a killed process nobody reaped yet is not running
            if (/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'latin1'))) return false
            const env = readFileSync(`/proc/${pid}/environ`, 'latin1')
            return env.includes(`XDG_RUNTIME_DIR=${join(this.root, 'run')}`)
          } catch {
            return false
          }
        })
    } catch {
      return []
    }
  }

  async stop() {
    this.driver?.stop()
    for (const p of this.spawned) p.kill('SIGKILL')
    for (const pid of this.agentPids()) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {
        /* gone */
      }
    }
    this.wm?.kill('SIGTERM')
    this.xvfb?.kill('SIGTERM')
    await sleep(200)
    rmSync(this.root, { recursive: true, force: true })
  }
}
