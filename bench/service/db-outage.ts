// Load through a PostgreSQL stop (see db-outage.sh, which provides the cluster):
// WORKERS clients create departments and read lists without pause; PostgreSQL is
// stopped for STOP_SECONDS and started again; every answer is tallied by status,
// separately for the requests sent and answered while the server was down.
import { execFileSync } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { registerTenant, signInOperator, startService, testDatabase } from '../../tests/service/harness'

const pgDir = process.env.PG_DIR!
const stopSeconds = Number(process.env.STOP_SECONDS ?? 5)
const workers = Number(process.env.WORKERS ?? 8)
const bin = `/usr/lib/postgresql/${readdirSync('/usr/lib/postgresql').sort().at(-1)}/bin`
const port = new URL(testDatabase).port
const asPg = (args: string[]) =>
  process.getuid?.() === 0 ? execFileSync('runuser', ['-u', 'postgres', '--', ...args], { stdio: 'pipe' }) : execFileSync(args[0], args.slice(1), { stdio: 'pipe' })
const pgCtl = (...args: string[]) => asPg([`${bin}/pg_ctl`, '-D', `${pgDir}/data`, '-w', ...args])
const serverOptions = `-p ${port} -k ${pgDir} -c listen_addresses=127.0.0.1 -c fsync=off -c synchronous_commit=off -c max_connections=300`

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms))

async function main() {
  const svc = await startService()
  const { client: operator } = await signInOperator(svc)
  const { client: dealer } = await registerTenant(svc, operator)

  type Phase = 'before' | 'stopping' | 'down' | 'starting' | 'after' | 'restart'
  let phase: Phase = 'before'
  const tally = new Map<string, number>()
  const count = (key: string) => tally.set(key, (tally.get(key) ?? 0) + 1)
  const acknowledged: string[] = []
  let running = true
  // When the first request succeeded after PostgreSQL was up again (stop, then a fast restart).
  const recoveredAt: Partial<Record<Phase, number>> = {}
  const upAt: Partial<Record<Phase, number>> = {}
  let serial = 0

  async function worker(w: number) {
    while (running) {
      const sentIn = phase
      const write = serial % 2 === 0
      const name = `部门-${w}-${++serial}`
      let status: string
      try {
        const res = write
          ? await dealer.post('/departments', { name, parentId: '', enabled: true })
          : await dealer.get(serial % 4 === 1 ? '/departments' : '/game-accounts')
        status = String(res.status)
        if (write && res.status === 200) acknowledged.push(name)
      if (res.status === 200 && (phase === 'after' || phase === 'restart') && !recoveredAt[phase]) recoveredAt[phase] = Date.now()
      } catch (e) {
        status = `network:${(e as Error).message}`
      }
      count(`all ${status}`)
      // "down": sent after the stop completed and answered before the start began.
      if (sentIn === 'down' && phase === 'down') count(`down ${status}`)
    }
  }

  const load = Promise.all(Array.from({ length: workers }, (_, w) => worker(w)))
  await sleep(2000)
  phase = 'stopping'
  pgCtl('-m', 'fast', 'stop')
  phase = 'down'
  const downAt = Date.now()
  await sleep(stopSeconds * 1000)
  phase = 'starting'
  pgCtl('-l', `${pgDir}/server.log`, '-o', serverOptions, 'start')
  console.log(`PostgreSQL stopped for ${((Date.now() - downAt) / 1000).toFixed(1)} s`)
  phase = 'after'
  upAt.after = Date.now()
  await sleep(3000)
  // A fast restart under load: the pooled connections all break at once.
  pgCtl('-m', 'fast', '-l', `${pgDir}/server.log`, '-o', serverOptions, 'restart')
  phase = 'restart'
  upAt.restart = Date.now()
  await sleep(2000)
  running = false
  await load

  const stored = new Set<string>(((await dealer.get('/departments')).body.items as { name: string }[]).map((d) => d.name))
  const lost = acknowledged.filter((n) => !stored.has(n))
  const rows = [...tally].sort(([a], [b]) => a.localeCompare(b))
  for (const [key, n] of rows) console.log(`${key.padEnd(24)} ${n}`)
  const during = rows.filter(([k]) => k.startsWith('down '))
  const downTotal = during.reduce((s, [, n]) => s + n, 0)
  const down503 = tally.get('down 503') ?? 0
  const errors500 = tally.get('all 500') ?? 0
  console.log(`answers during the stop: ${downTotal}, of them 503: ${down503}`)
  console.log(`500 answers in all: ${errors500}`)
  console.log(`writes acknowledged: ${acknowledged.length}, lost: ${lost.length}`)
  for (const p of ['after', 'restart'] as const)
    console.log(`first success after PostgreSQL was up again (${p === 'after' ? 'stop' : 'restart'}): ${recoveredAt[p] ? `${recoveredAt[p]! - upAt[p]!} ms` : 'none'}`)
  const badLog = svc.output().split('\n').filter((l) => / failed: /.test(l)).slice(0, 5)
  if (badLog.length) console.log(`service log (first failures):\n${badLog.join('\n')}`)
  await svc.cleanup()
  const ok = downTotal > 0 && down503 === downTotal && errors500 === 0 && lost.length === 0
  console.log(ok ? 'PASS' : 'FAIL')
  process.exit(ok ? 0 : 1)
}

main().catch((e) => {
  console.error(e)
  process.exit(2)
})
