// Starts a real orv-service for a test file: free loopback port, fresh data folder,
// the built interface from dist/, and a known operator sign-in.
import { spawn, type ChildProcess } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'

export const repoRoot = resolve(import.meta.dirname, '..', '..')

export interface RunningService {
  url: string
  port: number
  dataDir: string
  admin: { username: string; password: string }
  output: () => string
  stop: () => Promise<void>
}

export interface StartOptions {
  /** Serve the built interface (default true). */
  ui?: boolean
  /** Extra command-line arguments. */
  args?: string[]
  /** Extra environment. */
  env?: Record<string, string>
}

export function serviceBinary(): string {
  return process.env.ORV_SERVICE_BIN ?? join(repoRoot, 'build', 'bin', 'orv-service')
}

export function freePort(): Promise<number> {
  return new Promise((ok, fail) => {
    const srv = createServer()
    srv.unref()
    srv.on('error', fail)
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address()
      const port = typeof addr === 'object' && addr ? addr.port : 0
      srv.close(() => ok(port))
    })
  })
}

async function waitReady(url: string, child: ChildProcess, deadlineMs: number): Promise<void> {
  const until = Date.now() + deadlineMs
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`orv-service exited with ${child.exitCode}`)
    try {
      const res = await fetch(`${url}/api/v1/auth/status`)
      if (res.ok) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error('orv-service did not become ready')
}

export async function startService(options: StartOptions = {}): Promise<RunningService> {
  const port = await freePort()
  const dataDir = mkdtempSync(join(tmpdir(), 'orv-e2e-'))
  const admin = { username: 'operator', password: randomBytes(12).toString('hex') }
  const args = [
    '--listen', `127.0.0.1:${port}`,
    '--data', dataDir,
    '--admin-username', admin.username,
    '--admin-password', admin.password,
    ...(options.ui === false ? [] : ['--ui', join(repoRoot, 'dist')]),
    ...(options.args ?? []),
  ]
  const env = { ...process.env, ...(options.env ?? {}) }
  if (process.env.ORV_TEST_DATABASE && !args.includes('--database')) {
    env.ORV_DATABASE = process.env.ORV_TEST_DATABASE
  }
  const child = spawn(serviceBinary(), args, { env, stdio: ['ignore', 'pipe', 'pipe'] })
  let log = ''
  child.stdout?.on('data', (d) => (log += d))
  child.stderr?.on('data', (d) => (log += d))
  const url = `http://127.0.0.1:${port}`
  try {
    await waitReady(url, child, 20_000)
  } catch (err) {
    child.kill('SIGKILL')
    throw new Error(`${(err as Error).message}\n${log}`)
  }
  return {
    url,
    port,
    dataDir,
    admin,
    output: () => log,
    stop: async () => {
      if (child.exitCode === null) {
        const done = new Promise((r) => child.once('exit', r))
        child.kill('SIGTERM')
        await Promise.race([done, new Promise((r) => setTimeout(r, 5000))])
        if (child.exitCode === null) child.kill('SIGKILL')
      }
      rmSync(dataDir, { recursive: true, force: true })
    },
  }
}
