// Platform game directory benchmarks (not tests), run by run.sh under a virtual
// display, on SQLite or (ORV_TEST_DATABASE) PostgreSQL:
//   1. a directory sync of GAMES games through service -> real orv-agent ->
//      stand-in (each stand-in request DELAY ms), merge included, against the
//      adapter library reading the same number of pages directly (the floor);
//   2. GET /saas/platform-games with a keyword, page of 20, 16 connections,
//      against the same count and page queries run through SQLite / libpq;
//   3. GET /saas/game-configs with CONFIG_GAMES enabled games and snapshots (p99).
import { execFileSync, spawn } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { pairDevice } from '../../tests/service/agent-client'
import { backendName, dbExec } from '../../tests/service/harness'
import { platformFixture, until } from '../../tests/service/platform-fixture'
import { line, runWrk, verdict } from '../support/wrk.mjs'

const build = process.env.BUILD ?? 'build'
const games = Number(process.env.GAMES ?? 5000)
const delay = Number(process.env.DELAY ?? 20)
const configGames = Number(process.env.CONFIG_GAMES ?? 500)
const seconds = Number(process.env.SECONDS_PER_RUN ?? 5)
const connections = 16
const wrk = (origin: string, cookie: string, paths: string[], folder: string) =>
  runWrk({ origin, cookie, paths, connections, seconds, folder })
const pageSize = 100

async function main() {
  const work = mkdtempSync(join(tmpdir(), 'orv-bench-pg-'))
  const f = await platformFixture()
  const cleanups: Array<() => Promise<void> | void> = [() => f.cleanup(), () => rmSync(work, { recursive: true, force: true })]
  try {
    const { market, svc, op } = f
    await market.call('POST', '/games/pangxie/generate', { count: games, firstId: 100000, prefix: '基准游戏' })
    if (delay > 0) await market.call('POST', '/faults', { platform: 'pangxie', kind: 'delay', ms: delay })
    const pages = Math.ceil(games / pageSize)

    // the floor: the adapter library reads as many directory pages, one after another
    const floorOut = execFileSync(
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
        '1',
        '--ops',
        String(pages),
        '--concurrency',
        '1',
        '--prefix',
        'floor',
        '--op',
        'catalog.directory',
        '--params',
        JSON.stringify({ page: 1, pageSize }),
      ],
      { encoding: 'utf8' },
    )
    const floor = JSON.parse(floorOut.trim().split('\n').at(-1)!)
    const floorMs = (pages / floor.throughput) * 1000

    // the sync account signed in, then the real platform login machine
    await f.signIn(await f.syncAccount('pangxie'), 'pangxie', 'px_merchant')
    const device = await pairDevice(svc, { username: svc.adminUsername, password: svc.adminPassword }, 'bench-agent', { kind: 'platform' })
    const agentData = join(work, 'agent')
    const home = join(work, 'home')
    mkdirSync(agentData, { recursive: true })
    mkdirSync(join(home, 'run'), { recursive: true })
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
    const agent = spawn(`${build}/bin/orv-agent`, ['--data', agentData, '--hidden', '--capacity', '8'], {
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
        await Promise.race([new Promise((r) => agent.once('exit', r)), new Promise((r) => setTimeout(r, 5000))])
        if (agent.exitCode === null) agent.kill('SIGKILL')
      }
    })
    await until(
      async () => {
        if (agent.exitCode !== null) throw new Error(`orv-agent ended: ${agentOut}`)
        return (await op.get('/saas/platform-agent')).body?.agent?.online
      },
      (v) => v === true,
      30_000,
    )

    const started = Date.now()
    const res = await op.post('/saas/platform-games/actions/sync', {})
    if (res.status !== 200) throw new Error(`sync: ${res.status} ${res.text}`)
    const done = await until(
      () => op.get('/saas/platform-games?pageSize=1').then((r) => r.body),
      (b) => !b.syncing && b.sync.pangxie.checkedAt !== '',
      10 * 60_000,
    )
    const syncMs = Date.now() - started
    if (done.sync.pangxie.count !== games) throw new Error(`sync read ${done.sync.pangxie.count} games: ${JSON.stringify(done.sync)}`)
    await market.call('DELETE', '/faults')
    // where the time went, per directory page: waiting for a lease, on the machine, result to next page
    const rows = dbExec(
      svc,
      `SELECT created_at, leased_at, finished_at FROM platform_work WHERE op = 'catalog.directory' ORDER BY created_at`,
      { settle: false },
    )
      .trim()
      .split('\n')
      .map((l) => l.split('|').map((t) => Date.parse(t)))
    const avg = (xs: number[]) => (xs.length ? xs.reduce((a, b) => a + b, 0) / xs.length : 0)
    const waits = avg(rows.map((r) => r[1] - r[0]))
    const runs = avg(rows.map((r) => r[2] - r[1]))
    const gaps = avg(rows.slice(1).map((r, i) => r[0] - rows[i][2]))

    console.log(`platform game directory on ${backendName}: ${games} games, ${pages} pages, stand-in delay ${delay} ms`)
    const ratio = syncMs / floorMs
    line(
      'directory sync ms (pipeline / floor)',
      `${syncMs} / ${floorMs.toFixed(0)}  ratio ${ratio.toFixed(3)} (target <= 1.5) ${verdict(ratio <= 1.5)}`,
    )

    line('  per page ms', `queued->leased ${waits.toFixed(1)}, leased->finished ${runs.toFixed(1)}, finished->next page ${gaps.toFixed(1)}`)

    // the list with a keyword, page of 20
    const keywords = ['基准游戏10', '1002', '游戏1234', '10050']
    const cookie = op.cookieHeader()
    const list = wrk(
      svc.origin,
      cookie,
      keywords.map((k) => `/saas/platform-games?keyword=${encodeURIComponent(k)}&page=1&pageSize=20`),
      work,
    )
    const database = svc.database || `sqlite:${join(svc.dataDir, 'orv.db')}`
    const raw = JSON.parse(
      execFileSync(
        `${build}/bin/orv-bench-platform-games-floor`,
        ['--database', database, '--keywords', keywords.join(','), '--threads', String(connections), '--seconds', String(seconds)],
        {
          encoding: 'utf8',
        },
      ).trim(),
    )
    const lr = list.rate / raw.throughput
    line(
      'list throughput req/s (service / raw library)',
      `${list.rate.toFixed(0)} / ${raw.throughput.toFixed(0)}  ratio ${lr.toFixed(3)} (target >= 0.5) ${verdict(lr >= 0.5)}`,
    )
    line('list latency ms', `p50 ${list.p50.toFixed(2)}, p99 ${list.p99.toFixed(2)}`)

    // snapshots: CONFIG_GAMES enabled games, each with a captured 螃蟹 snapshot
    const entries = dbExec(svc, `SELECT id FROM platform_games ORDER BY sort_key LIMIT ${configGames}`, { settle: false })
      .trim()
      .split('\n')
    for (const id of entries) {
      const r = await op.post(`/saas/platform-games/${id}/actions/enable`, {})
      if (r.status !== 200) throw new Error(`enable: ${r.status} ${r.text}`)
    }
    const snapshot = JSON.stringify({
      fields: [{ key: 'rank', label: '段位', required: true, control: 'single', options: [{ text: '黄金' }], modes: ['single'] }],
      servers: [{ id: 's1', label: '一区', path: ['一区'] }],
      shots: [{ text: '自动截图' }],
      combos: 1,
      truncated: false,
      errors: [],
    }).replace(/'/g, "''")
    dbExec(
      svc,
      `INSERT INTO game_config_snapshots (game_id, platform, platform_game_id, captured_at, snapshot, error, updated_at)
       SELECT game_id, 'pangxie', platform_game_id, '2026-12-17T00:00:00.000Z', '${snapshot}', '', '2026-12-17T00:00:00.000Z'
       FROM platform_games WHERE status = 'enabled'`,
    )
    const cfg = wrk(svc.origin, cookie, ['/saas/game-configs'], work)
    line(
      `game-configs with ${entries.length} games, req/s`,
      `${cfg.rate.toFixed(1)}, p50 ${cfg.p50.toFixed(2)} ms, p99 ${cfg.p99.toFixed(2)} ms`,
    )
  } finally {
    for (const c of cleanups) await c()
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
