// Starts the stand-in marketplace (build/bin/orv-market) on free loopback ports for a test file:
// both platforms and the control API, an optional seed, and a helper for control calls.
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { randomBytes } from 'node:crypto'
import { repoRoot } from './harness'

export const marketBin = process.env.ORV_MARKET_BIN ?? join(repoRoot, 'build', 'bin', 'orv-market')

export type MarketPlatform = 'pangxie' | 'panzhi'

export interface MarketAnswer {
  status: number
  body: any
}

export interface Market {
  urls: Record<MarketPlatform, string>
  control: string
  token: string
  proc: ChildProcess
  output: () => string
  // A control API call (JSON in, JSON out, Bearer token added).
  call: (method: string, path: string, body?: unknown) => Promise<MarketAnswer>
  // A signed-in session of a seeded seller, as the login form would give it.
  session: (platform: MarketPlatform, account: string) => Promise<{ cookieHeader: string; userId: string }>
  stop: () => Promise<void>
}

export interface MarketOptions {
  seed?: unknown // a seed document (tools/orv-market/README.md, "Seed file")
  token?: string
  args?: string[]
}

export async function startMarket(opts: MarketOptions = {}): Promise<Market> {
  const token = opts.token ?? `t-${randomBytes(8).toString('hex')}`
  const dir = mkdtempSync(join(tmpdir(), 'orv-market-'))
  const args = ['--listen', 'pangxie=127.0.0.1:0', '--listen', 'panzhi=127.0.0.1:0', '--control', '127.0.0.1:0', '--control-token', token]
  if (opts.seed !== undefined) {
    const file = join(dir, 'seed.json')
    writeFileSync(file, JSON.stringify(opts.seed))
    args.push('--seed', file)
  }
  args.push(...(opts.args ?? []))
  const proc = spawn(marketBin, args, { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  proc.stdout!.on('data', (d) => (out += d.toString()))
  proc.stderr!.on('data', (d) => (out += d.toString()))
  const exited = new Promise<void>((res) => {
    proc.once('exit', () => res())
    proc.once('error', (e) => {
      out += String(e)
      res()
    })
  })
  const end = Date.now() + 10_000
  while (!/^ready$/m.test(out)) {
    if (proc.exitCode !== null || proc.signalCode !== null || Date.now() > end) {
      proc.kill('SIGKILL')
      rmSync(dir, { recursive: true, force: true })
      throw new Error(`orv-market did not start: ${out}`)
    }
    await new Promise((r) => setTimeout(r, 10))
  }
  const line = (name: string) => {
    const m = new RegExp(`^${name} (http://\\S+)$`, 'm').exec(out)
    if (!m) throw new Error(`orv-market printed no ${name} line: ${out}`)
    return m[1]
  }
  const control = line('control')
  const call = async (method: string, path: string, body?: unknown): Promise<MarketAnswer> => {
    const res = await fetch(control + path, {
      method,
      headers: { Authorization: `Bearer ${token}`, ...(body === undefined ? {} : { 'Content-Type': 'application/json' }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    })
    const text = await res.text()
    let parsed: any = text
    try {
      parsed = JSON.parse(text)
    } catch {
      // not JSON: keep the text
    }
    return { status: res.status, body: parsed }
  }
  return {
    urls: { pangxie: line('pangxie'), panzhi: line('panzhi') },
    control,
    token,
    proc,
    output: () => out,
    call,
    session: async (platform, account) => {
      const a = await call('POST', '/sessions', { platform, account })
      if (a.status !== 200) throw new Error(`no session for ${platform}/${account}: ${JSON.stringify(a.body)}`)
      return { cookieHeader: a.body.cookieHeader, userId: a.body.userId }
    },
    stop: async () => {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM')
        const late = setTimeout(() => proc.kill('SIGKILL'), 5_000)
        await exited
        clearTimeout(late)
      }
      rmSync(dir, { recursive: true, force: true })
    },
  }
}
