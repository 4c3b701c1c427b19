// One login machine per user, and the orvagent:// scheme: registration writes the desktop entry and
// the default handler, `gio open` starts the machine, a second start only brings it forward, and a
// socket left by a killed machine does not block the next start.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { Desktop, agentBinary, desktopReady, sleep, until } from './desktop'

const gio = '/usr/bin/gio'

describe.skipIf(!desktopReady || !existsSync(gio))('single instance and the orvagent scheme', () => {
  let desktop: Desktop
  const title = '^登录机$'

  beforeAll(async () => {
    desktop = new Desktop()
    await desktop.start()
  })
  afterAll(async () => {
    await desktop?.stop()
  })

  it('registers the scheme, starts through it once, and survives a killed instance', { timeout: 90_000 }, async () => {
    const env = { ORV_SERVICE_ORIGIN: 'http://127.0.0.1:9', ORV_AGENT_DATA: desktop.dataDir }
    expect(desktop.run(agentBinary, ['--register'], env).code).toBe(0)
    const entry = readFileSync(join(desktop.root, 'data', 'applications', 'orv-agent.desktop'), 'utf8')
    expect(entry).toContain(`Exec="${agentBinary}" %u`)
    expect(entry).toContain('MimeType=x-scheme-handler/orvagent;')
    const mimeapps = readFileSync(join(desktop.root, 'config', 'mimeapps.list'), 'utf8')
    expect(mimeapps).toMatch(/\[Default Applications\]\nx-scheme-handler\/orvagent=orv-agent\.desktop\n/)

    // the first address starts the machine
    expect(await desktop.exitCode(gio, ['open', 'orvagent://open'], env)).toBe(0)
    const win = await until('the agent window', () => desktop.window(title))
    const [pid] = await until('one agent process', () => (desktop.agentPids().length === 1 ? desktop.agentPids() : undefined))

    // a second start (by address or directly) ends at once with 0 and brings the window forward
    desktop.x(['windowunmap', win])
    await until('the window to be out of sight', () => desktop.visibleWindows(title).length === 0)
    expect(await desktop.exitCode(gio, ['open', 'orvagent://open'], env)).toBe(0)
    await until('the window back', () => desktop.visibleWindows(title).length === 1)
    await sleep(300)
    expect(await desktop.exitCode(agentBinary, ['orvagent://open'], env)).toBe(0)
    expect(desktop.agentPids()).toEqual([pid])
    expect(desktop.visibleWindows(title)).toEqual([win])

    // killed: the socket stays behind, and the next start replaces it
    process.kill(pid, 'SIGKILL')
    await until('the process to end', () => desktop.agentPids().length === 0)
    expect(existsSync(join(desktop.root, 'run', 'orv-agent.sock'))).toBe(true)
    expect(await desktop.exitCode(gio, ['open', 'orvagent://open'], env)).toBe(0)
    await until('a new agent window', () => desktop.visibleWindows(title).length === 1)
    const pids = await until('the new agent', () => (desktop.agentPids().length === 1 ? desktop.agentPids() : undefined))
    expect(pids[0]).not.toBe(pid)

    // unregistering removes both again
    expect(desktop.run(agentBinary, ['--unregister'], env).code).toBe(0)
    expect(existsSync(join(desktop.root, 'data', 'applications', 'orv-agent.desktop'))).toBe(false)
    expect(readFileSync(join(desktop.root, 'config', 'mimeapps.list'), 'utf8')).not.toContain('orvagent')
  })
})
