// A small W3C WebDriver client over fetch, for WebKitWebDriver driving a WebKitGTK program
// (the login machine in its automation mode).
import { spawn, type ChildProcess } from 'node:child_process'
import { freePort } from '../../tests/service/harness'

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf'
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

export class WebDriverError extends Error {
  constructor(
    public error: string,
    message: string,
  ) {
    super(`${error}: ${message}`)
  }
}

async function call(base: string, method: string, path: string, body?: unknown): Promise<any> {
  const res = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  })
  const text = await res.text()
  const json = text ? JSON.parse(text) : {}
  if (!res.ok) throw new WebDriverError(json.value?.error ?? String(res.status), json.value?.message ?? text)
  return json.value
}

export class Element {
  constructor(
    private session: Session,
    public id: string,
  ) {}
  click() {
    return this.session.cmd('POST', `/element/${this.id}/click`, {})
  }
  clear() {
    return this.session.cmd('POST', `/element/${this.id}/clear`, {})
  }
  async type(text: string) {
    await this.clear()
    return this.session.cmd('POST', `/element/${this.id}/value`, { text })
  }
  text(): Promise<string> {
    return this.session.cmd('GET', `/element/${this.id}/text`)
  }
  property(name: string): Promise<any> {
    return this.session.cmd('GET', `/element/${this.id}/property/${name}`)
  }
}

export class Session {
  constructor(
    public driver: WebDriver,
    public id: string,
  ) {}

  cmd(method: string, path: string, body?: unknown) {
    return call(this.driver.base, method, `/session/${this.id}${path}`, body)
  }
  title(): Promise<string> {
    return this.cmd('GET', '/title')
  }
  url(): Promise<string> {
    return this.cmd('GET', '/url')
  }
  handles(): Promise<string[]> {
    return this.cmd('GET', '/window/handles')
  }
  handle(): Promise<string> {
    return this.cmd('GET', '/window')
  }
  switchTo(handle: string) {
    return this.cmd('POST', '/window', { handle })
  }
  execute<T = any>(script: string, ...args: unknown[]): Promise<T> {
    return this.cmd('POST', '/execute/sync', { script, args })
  }
  async find(css: string): Promise<Element> {
    const v = await this.cmd('POST', '/element', { using: 'css selector', value: css })
    return new Element(this, v[ELEMENT])
  }
  // Waits until `probe` gives a truthy value (errors count as "not yet").
  async until<T>(what: string, probe: () => Promise<T>, timeoutMs = 20000): Promise<T> {
    const end = Date.now() + timeoutMs
    let last: unknown
    for (;;) {
      try {
        const v = await probe()
        if (v) return v
      } catch (err) {
        last = err
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ` (${String(last)})` : ''}`)
      await sleep(150)
    }
  }
  // The visible text of the page's body.
  bodyText(): Promise<string> {
    return this.execute<string>('return document.body.innerText')
  }
  // Switches to the first browsing context whose address satisfies `match`.
  async switchToUrl(match: (url: string) => boolean, timeoutMs = 20000): Promise<string> {
    return this.until<string>(
      'a window with the address',
      async () => {
        for (const h of await this.handles()) {
          await this.switchTo(h)
          if (match(await this.url())) return h
        }
        return ''
      },
      timeoutMs,
    )
  }
  async close() {
    await call(this.driver.base, 'DELETE', `/session/${this.id}`).catch(() => undefined)
  }
}

export class WebDriver {
  base = ''
  proc?: ChildProcess
  output = ''

  // Starts WebKitWebDriver on a free port with the given environment (the program it starts inherits it).
  static async start(env: NodeJS.ProcessEnv, binary = '/usr/bin/WebKitWebDriver'): Promise<WebDriver> {
    const d = new WebDriver()
    const port = await freePort()
    d.base = `http://127.0.0.1:${port}`
    d.proc = spawn(binary, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] })
    d.proc.stdout!.on('data', (b) => (d.output += b))
    d.proc.stderr!.on('data', (b) => (d.output += b))
    const end = Date.now() + 15000
    for (;;) {
      try {
        const status = await call(d.base, 'GET', '/status')
        if (status?.ready !== undefined) break
      } catch {
        /* not listening yet */
      }
      if (Date.now() > end) throw new Error(`WebKitWebDriver did not start: ${d.output}`)
      await sleep(100)
    }
    return d
  }

  // A session running `binary` with `args` (WebKitGTK browser options).
  async session(binary: string, args: string[]): Promise<Session> {
    const v = await call(this.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    })
    return new Session(this, v.sessionId)
  }

  stop() {
    this.proc?.kill('SIGTERM')
  }
}
