// Item throughput and round trip: the floor (the adapter library alone against
// the stand-in) next to the pipeline service -> real login machine -> stand-in,
// at each stand-in delay. Run by run.sh under a virtual display, with
// ORV_SERVICE_BIN pointing at orv-bench-agent-service (the service with the
// benchmark's driver inside) and ORV_TEST_DATABASE set for PostgreSQL.
import { execFileSync, spawn } from 'node:child_process'
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pairDevice } from '../../tests/service/agent-client'
import { backendName, registerTenant, signInOperator, startService } from '../../tests/service/harness'
import { startMarket } from '../../tests/service/market'
import { line as reportLine, verdict } from '../support/wrk.mjs'

const line = (label: string, value: string) => reportLine(label, value, 44)

const build = process.env.BUILD ?? 'build'
const stores = Number(process.env.STORES ?? 200)
const items = Number(process.env.ITEMS ?? 10000)
const single = Number(process.env.SINGLE ?? 200)
const warmup = Number(process.env.WARMUP ?? 20)
const concurrency = 16
const delays = (process.env.DELAYS ?? '20,0').split(',').map(Number)
const prefix = 'bench'

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function until<T>(what: string, timeoutMs: number, probe: () => Promise<T | undefined> | T | undefined): Promise<T> {
  const end = Date.now() + timeoutMs
  for (;;) {
    const v = await probe()
    if (v !== undefined) return v
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await sleep(50)
  }
}

interface Figures {
  throughput: number
  p50: number
  p99: number
  failures: number
}

async function main() {
  const market = await startMarket()
  const work = mkdtempSync(join(tmpdir(), 'orv-bench-agent-'))
  const cleanups: (() => Promise<void> | void)[] = [() => market.stop(), () => rmSync(work, { recursive: true, force: true })]
  try {
    const setDelay = async (ms: number) => {
      await market.call('DELETE', '/faults')
      if (ms > 0) await market.call('POST', '/faults', { platform: 'pangxie', kind: 'delay', ms })
    }

    // The floor at each delay; it also adds the sellers the pipeline's logins use.
    const floor = new Map<number, Figures>()
    for (const d of delays) {
      await setDelay(d)
      const out = execFileSync(
        `${build}/bin/orv-bench-market-floor`,
        [
          '--control',
          market.control,
          '--token',
          market.token,
          '--platform',
          'pangxie',
          '--url',
          market.urls.pangxie,
          '--sessions',
          String(stores),
          '--ops',
          String(items),
          '--concurrency',
          String(concurrency),
          '--sequential',
          String(single),
          '--prefix',
          prefix,
          '--op',
          'session.check',
        ],
        { encoding: 'utf8' },
      )
      const f = JSON.parse(out.trim().split('\n').at(-1)!)
      floor.set(d, { throughput: f.throughput, p50: f.singleP50Ms, p99: f.singleP99Ms, failures: f.failures + f.singleFailures })
    }
    await market.call('DELETE', '/faults')

    // The service with its driver, a tenant and the login machine paired through the real call.
    const svc = await startService({
      args: ['--platform-requests', 'agent', '--platform-url', `pangxie=${market.urls.pangxie}`],
      env: { ORV_BENCH_DIR: work, ORV_STRICT_OPLOG: '0' },
    })
    cleanups.unshift(() => svc.cleanup())
    // KEEP_DB=FILE keeps a copy of the SQLite database after the run (to study the queue's queries).
    if (process.env.KEEP_DB && !svc.database)
      cleanups.unshift(() => {
        execFileSync('sqlite3', [join(svc.dataDir, 'orv.db'), `.backup ${process.env.KEEP_DB}`])
      })
    const { client: operator } = await signInOperator(svc)
    const boss = await registerTenant(svc, operator)
    const device = await pairDevice(svc, boss, 'bench-agent')
    const agentData = join(work, 'agent')
    const home = join(work, 'home')
    execFileSync('mkdir', ['-p', agentData, join(home, 'run')])
    writeFileSync(
      join(agentData, 'device.json'),
      JSON.stringify({
        service: svc.origin,
        deviceId: device.deviceId,
        token: device.token,
        owner: device.owner,
        userName: device.userName,
        deviceName: 'bench-agent',
      }),
      { mode: 0o600 },
    )
    const agent = spawn(`${build}/bin/orv-agent`, ['--data', agentData, '--hidden', '--capacity', String(concurrency)], {
      env: {
        ...process.env,
        HOME: home,
        XDG_DATA_HOME: join(home, 'data'),
        XDG_CACHE_HOME: join(home, 'cache'),
        XDG_CONFIG_HOME: join(home, 'config'),
        XDG_RUNTIME_DIR: join(home, 'run'),
        NO_AT_BRIDGE: '1',
      },
      stdio: ['ignore', 'pipe', 'pipe'],
    })
    let agentOut = ''
    agent.stdout!.on('data', (d) => (agentOut += d))
    agent.stderr!.on('data', (d) => (agentOut += d))
    cleanups.unshift(async () => {
      if (agent.exitCode === null) {
        agent.kill('SIGTERM')
        await Promise.race([new Promise((r) => agent.once('exit', r)), sleep(5000)])
        if (agent.exitCode === null) agent.kill('SIGKILL')
      }
    })
    await until('the login machine to come online', 30_000, async () => {
      if (agent.exitCode !== null) throw new Error(`orv-agent ended: ${agentOut}`)
      const r = await boss.client.get('/agents/current')
      return r.body?.agent?.online ? true : undefined
    })

    writeFileSync(
      join(work, 'go.json'),
      JSON.stringify({
        owner: `tenant:${boss.tenantId}`,
        control: market.control,
        token: market.token,
        platform: 'pangxie',
        prefix,
        stores,
        items,
        single,
        warmup,
        delays,
      }),
    )
    const result = await until('the pipeline run', 15 * 60_000, () =>
      existsSync(join(work, 'result.json')) ? JSON.parse(readFileSync(join(work, 'result.json'), 'utf8')) : undefined,
    )
    if (result.error) throw new Error(`pipeline: ${result.error}\n${svc.output().slice(-2000)}\n${agentOut.slice(-2000)}`)

    console.log(
      `login-machine pipeline on ${backendName}: ${stores} stores, ${items} items, concurrency ${concurrency}, ${single} single items`,
    )
    for (const p of result.phases) {
      const f = floor.get(p.delayMs)!
      const tr = p.throughput / f.throughput
      const r50 = p.singleP50Ms / f.p50
      const r99 = p.singleP99Ms / f.p99
      console.log(
        ` stand-in delay ${p.delayMs} ms${p.failures || f.failures ? ` (failures: pipeline ${p.failures}, floor ${f.failures}${p.lastFailure ? `; ${p.lastFailure}` : ''})` : ''}`,
      )
      const targeted = p.delayMs > 0
      const ok = [tr >= 0.8, r50 <= 1.5, r99 <= 2]
      line(
        'throughput items/s (pipeline / floor)',
        `${p.throughput.toFixed(1)} / ${f.throughput.toFixed(1)}  ratio ${tr.toFixed(3)}${targeted ? ` (target >= 0.8) ${verdict(ok[0])}` : ''}`,
      )
      line(
        'round trip p50 ms (pipeline / floor)',
        `${p.singleP50Ms.toFixed(2)} / ${f.p50.toFixed(2)}  ratio ${r50.toFixed(3)}${targeted ? ` (target <= 1.5) ${verdict(ok[1])}` : ''}`,
      )
      line(
        'round trip p99 ms (pipeline / floor)',
        `${p.singleP99Ms.toFixed(2)} / ${f.p99.toFixed(2)}  ratio ${r99.toFixed(3)}${targeted ? ` (target <= 2) ${verdict(ok[2])}` : ''}`,
      )
      line(
        '  round trip p50 parts ms',
        `queued->leased ${p.queuedToLeasedP50Ms}, leased->stored ${p.leasedToStoredP50Ms} (platform exchange ${p.exchangeP50Ms})`,
      )
    }
  } finally {
    for (const c of cleanups) await c()
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
