// The 螃蟹 game directory over real HTTP with the stand-in marketplace and a
// scripted platform login machine: sync preconditions, queueing while the
// machine is offline, the merge (failed pages, games gone, personal accounts),
// filters, enable / 盼之 / adapt with readiness, and the intake rule.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomUUID } from 'node:crypto'
import { dbExec, registerTenant, type Client } from './harness'
import { directoryGame, platformFixture, platformUser, sleep, until, type PlatformFixture } from './platform-fixture'

const directory = Array.from({ length: 300 }, (_, i) => {
  const id = 1001 + i
  if (id === 1001) return directoryGame(id, '星海远征')
  if (id === 1003)
    return directoryGame(id, '云上仙途', {
      fields: [
        { key: 'rank', label: '段位', required: true, control: 'select', options: [{ value: 'g', label: '黄金' }], modes: ['single'] },
      ],
      servers: [{ id: 's1', name: '一区', children: [{ id: 's1-1', name: '一服' }] }],
      shots: [{ key: 'auto', label: '自动截图' }],
    })
  return directoryGame(id)
})
const panzhiGames = [
  { id: '201', name: '云上仙途' },
  { id: '202', name: '云上仙途怀旧服' },
  { id: '203', name: '山海经' },
]

let f: PlatformFixture
let op: Client
let tenant: Client
let pangxieAccount: string

const list = async (query = '') => (await op.get(`/saas/platform-games${query}`)).body
const entryOf = async (pid: string) => (await list(`?keyword=${pid}&pageSize=100`)).items.find((e: any) => e.platformGameId === pid)
const synced = () =>
  until(
    () => list(),
    (b) => !b.syncing && b.sync.pangxie.checkedAt !== '',
  )
const workCount = (op_: string, state: string) =>
  Number(dbExec(f.svc, `SELECT COUNT(*) FROM platform_work WHERE op = '${op_}' AND state = '${state}'`, { settle: false }).trim())

beforeAll(async () => {
  f = await platformFixture({ games: { pangxie: directory, panzhi: panzhiGames } })
  op = f.op
  tenant = (await registerTenant(f.svc, op)).client
  expect((await op.post('/games', { name: '星海远征' })).status).toBe(200)
}, 60_000)
afterAll(async () => f?.cleanup())

describe('directory sync', () => {
  it('refuses a sync without a signed-in 螃蟹 sync account and queues nothing', async () => {
    const none = await op.post('/saas/platform-games/actions/sync', {})
    expect([none.status, none.body.message]).toEqual([409, '请先在「交易平台」设置螃蟹同步账号'])
    pangxieAccount = await f.syncAccount('pangxie')
    const unsigned = await op.post('/saas/platform-games/actions/sync', {})
    expect([unsigned.status, unsigned.body.message]).toEqual([409, '螃蟹同步账号未登录，请在平台登录机登录'])
    expect(workCount('catalog.directory', 'queued')).toBe(0)
  })

  it('queues while the platform login machine is offline and runs the whole directory once it connects', async () => {
    await f.signIn(pangxieAccount, 'pangxie', 'px_merchant')
    // the 盼之 list is read with the 盼之 sync account
    await f.signIn(await f.syncAccount('panzhi'), 'panzhi', 'pz_merchant')
    const started = await op.post('/saas/platform-games/actions/sync', {})
    expect(started.status).toBe(200)
    expect(started.body).toMatchObject({ queued: true, syncing: false })
    expect((await op.get('/saas/platform-agent')).body.queued).toBe(true)
    // a second request while one waits adds nothing
    expect((await op.post('/saas/platform-games/actions/sync', {})).body.queued).toBe(true)
    await sleep(300)
    expect(workCount('catalog.directory', 'queued')).toBe(1)
    expect((await list()).total).toBe(0)

    await f.startRunner()
    const done = await synced()
    expect(done.total).toBe(300)
    expect(done.sync.pangxie).toMatchObject({ count: 300, opened: 200, error: '', warning: '' })
    expect(done.counts).toEqual({ enabled: 0, adapted: 0 })
    expect(f.runner!.ran.filter((r) => r.startsWith('catalog.directory'))).toHaveLength(3)
    expect(f.runner!.ran.some((r) => r.startsWith('catalog.games panzhi'))).toBe(true)

    // merchant-opened first, then by 螃蟹 ID
    const ids = done.items.map((e: any) => e.platformGameId)
    expect(ids.slice(0, 3)).toEqual(['1001', '1003', '1004'])
    const even = await entryOf('1004')
    expect(even).toMatchObject({
      name: '目录游戏1004',
      opened: true,
      batchImport: true,
      templateUpdatedAt: '2026-12-01',
      status: 'disabled',
      gameId: '',
      panzhiGameId: '',
      error: '',
    })
    expect(even.iconUrl).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/static\/game-icons\/1004\.png$/)
    expect(even.templateUrl).toMatch(/^http:\/\/.*gameId=1004$/)
    expect(await entryOf('1005')).toMatchObject({ batchImport: false, templateUrl: '' })
    // a disabled entry shows the catalogue game of the same name
    const star = await entryOf('1001')
    expect(star.gameName).toBe('星海远征')
    expect(star.gameId).not.toBe('')
  })

  it('filters by keyword, status (code or label), merchant opening and batch import', async () => {
    const cases: Array<[string, (g: any) => boolean]> = [
      ['keyword=星海', (g) => g.name.includes('星海')],
      ['keyword=113', (g) => g.id.includes('113') || g.name.includes('113')],
      ['keyword=%25', () => false],
      ['status=disabled', () => true],
      ['status=%E6%9C%AA%E5%90%AF%E7%94%A8', () => true], // 未启用
      ['status=enabled', () => false],
      ['status=%E5%B7%B2%E9%80%82%E9%85%8D', () => false], // 已适配
      ['opened=1', (g) => g.opened],
      ['batchImport=1', (g) => g.batchImport],
      ['opened=1&batchImport=1&keyword=目录', (g) => g.opened && g.batchImport && g.name.includes('目录')],
    ]
    for (const [query, keep] of cases) {
      const b = await list(`?${query}&pageSize=5`)
      expect(b.total, query).toBe(directory.filter(keep).length)
      expect(b.items.length, query).toBe(Math.min(5, b.total))
    }
    expect((await op.get('/saas/platform-games?status=bogus')).status).toBe(400)
  })
})

describe('enable, 盼之 and adapt', () => {
  it('matches 盼之 games by name, exact first', async () => {
    const e = await entryOf('1003')
    const m = (await op.get(`/saas/platform-games/${e.id}/panzhi-matches`)).body
    expect(m.ready).toBe(true)
    expect(m.items).toEqual([
      { id: '201', name: '云上仙途', exact: true },
      { id: '202', name: '云上仙途怀旧服', exact: false },
    ])
  })

  it('links a game of the same name and leaves its intake open', async () => {
    const e = await entryOf('1001')
    const res = await op.post(`/saas/platform-games/${e.id}/actions/enable`, { panzhiGameId: '' })
    expect(res.status).toBe(200)
    expect(res.body).toMatchObject({ status: 'enabled', gameId: e.gameId, gameName: '星海远征', panzhiGameId: '' })
    expect((await tenant.get('/games')).body.items.map((g: any) => g.id)).toContain(e.gameId)
    expect((await op.post(`/saas/platform-games/${e.id}/actions/enable`, {})).body.message).toBe('当前状态不能启用')
  })

  it('creates a closed game, refuses bad 盼之 ids and wrong states, and adapts once everything is ready', async () => {
    const e = await entryOf('1003')
    const refusals: Array<[string, object, number, string]> = [
      ['panzhi', { panzhiGameId: '201' }, 409, '请先启用该游戏'],
      ['adapt', {}, 409, '当前状态不能标记已适配'],
      ['enable', { panzhiGameId: '20a' }, 400, '盼之游戏 ID 只能是数字'],
    ]
    for (const [action, body, status, message] of refusals) {
      const res = await op.post(`/saas/platform-games/${e.id}/actions/${action}`, body)
      expect([res.status, res.body.message], action).toEqual([status, message])
    }
    const enabled = (await op.post(`/saas/platform-games/${e.id}/actions/enable`, { panzhiGameId: ' 201 ' })).body
    expect(enabled).toMatchObject({ status: 'enabled', panzhiGameId: '201', panzhiGameName: '云上仙途', gameName: '云上仙途' })
    const game = (await op.get('/games')).body.items.find((g: any) => g.id === enabled.gameId)
    expect(game).toMatchObject({ name: '云上仙途', code: 'YSXT', accountTypes: [] })

    // closed for tenants until adapted
    expect((await tenant.get('/games')).body.items.map((g: any) => g.id)).not.toContain(enabled.gameId)
    const intake = await tenant.postEncrypted(
      '/game-accounts',
      { gameId: enabled.gameId, loginAccount: 'x1', password: 'p' },
      { 'Idempotency-Key': randomUUID() },
    )
    expect([intake.status, intake.body.message]).toEqual([400, '游戏尚未适配完成，暂不能入库'])

    // 盼之 re-link: empty is accepted
    expect((await op.post(`/saas/platform-games/${e.id}/actions/panzhi`, { panzhiGameId: '' })).body.panzhiGameId).toBe('')

    const adapt = () => op.post(`/saas/platform-games/${e.id}/actions/adapt`, {})
    expect((await adapt()).body.message).toBe('「云上仙途」还不能标记已适配：没有启用的账号类型；没有导入或发布配置，请先同步配置')
    expect((await op.patch(`/games/${enabled.gameId}`, { accountTypes: [{ name: '官服' }] })).status).toBe(200)
    expect((await op.post('/saas/game-configs/actions/sync', {})).status).toBe(200)
    await until(
      () => op.get('/saas/game-configs').then((r) => r.body),
      (b) => !b.syncing && b.sync.checkedAt !== '',
    )
    // the platform asks for servers, the game has none
    expect((await adapt()).body.message).toBe('「云上仙途」还不能标记已适配：没有可录号的区服')
    expect((await op.post('/game-servers', { gameId: enabled.gameId, name: '一区' })).status).toBe(200)
    const adapted = await adapt()
    expect(adapted.status).toBe(200)
    expect(adapted.body).toMatchObject({
      status: 'adapted',
      readiness: { accountTypes: 1, servers: 1, attributes: 0, configs: ['pangxie:single'] },
    })
    expect((await tenant.get('/games')).body.items.map((g: any) => g.id)).toContain(enabled.gameId)
    expect((await list()).counts).toEqual({ enabled: 1, adapted: 1 })
    // enabled first, then adapted, then disabled
    expect((await list('?pageSize=3')).items.map((x: any) => x.status)).toEqual(['enabled', 'adapted', 'disabled'])
  })

  it('refuses enabling while the catalogue is locked', async () => {
    const e = await entryOf('1010')
    dbExec(f.svc, `INSERT INTO settings (key, value) VALUES ('catalog_locked', 'true')`)
    try {
      const res = await op.post(`/saas/platform-games/${e.id}/actions/enable`, {})
      expect(res.status).toBe(403)
      expect((await entryOf('1010')).status).toBe('disabled')
    } finally {
      dbExec(f.svc, `DELETE FROM settings WHERE key = 'catalog_locked'`)
    }
  })

  it('needs the view key to read and the manage key to write, in the platform workspace only', async () => {
    const viewer = (await platformUser(f.svc, op, ['platform.catalog.view'])).client
    const e = await entryOf('1011')
    expect((await viewer.get('/saas/platform-games')).status).toBe(200)
    expect((await viewer.get(`/saas/platform-games/${e.id}/panzhi-matches`)).status).toBe(200)
    expect((await viewer.get('/saas/game-configs')).status).toBe(200)
    for (const path of [
      '/saas/platform-games/actions/sync',
      `/saas/platform-games/${e.id}/actions/enable`,
      '/saas/game-configs/actions/sync',
    ])
      expect((await viewer.post(path, {})).status, path).toBe(403)
    const other = (await platformUser(f.svc, op, ['platform.channels.view'])).client
    expect((await other.get('/saas/platform-games')).status).toBe(403)
    expect((await tenant.get('/saas/platform-games')).status).toBe(403)
  })
})

describe('merge rules', () => {
  it('keeps earlier entries when a page fails, flags games gone after a complete sync, and warns about the 盼之 list', async () => {
    const before = (await list()).sync.pangxie
    // the first page fails: the error, counts kept
    f.runner!.override = (o, _p, params) =>
      o === 'catalog.directory' && params.page === 1
        ? { failure: { kind: 'http', message: '交易平台服务异常（HTTP 500），请稍后重试' } }
        : undefined
    await op.post('/saas/platform-games/actions/sync', {})
    let b = await until(
      () => list(),
      (x) => !x.syncing && x.sync.pangxie.error !== '',
    )
    expect(b.sync.pangxie).toMatchObject({ count: before.count, opened: before.opened, error: '交易平台服务异常（HTTP 500），请稍后重试' })

    // the stand-in loses a game; a later page fails: nothing is flagged gone
    await f.market.call('PUT', '/games', { platform: 'pangxie', games: directory.filter((g) => g.id !== '1002') })
    f.runner!.override = (o, platform, params) =>
      o === 'catalog.directory' && params.page === 2
        ? { failure: { kind: 'http', message: 'x' } }
        : o === 'catalog.games'
          ? { failure: { kind: 'network', message: '无法连接交易平台，请稍后重试' } }
          : undefined
    await op.post('/saas/platform-games/actions/sync', {})
    b = await until(
      () => list(),
      (x) => !x.syncing && x.sync.pangxie.error === '',
    )
    expect(b.sync.pangxie.warning).toBe('部分目录页读取失败，本次只更新了已读到的游戏；盼之游戏列表同步失败：无法连接交易平台，请稍后重试')
    expect((await entryOf('1002')).error).toBe('')

    // complete: the missing game keeps its status and is flagged
    f.runner!.override = undefined
    await op.post('/saas/platform-games/actions/sync', {})
    b = await until(
      () => list(),
      (x) => !x.syncing && x.sync.pangxie.warning === '',
    )
    expect(b.sync.pangxie.count).toBe(299)
    expect(await entryOf('1002')).toMatchObject({ error: '螃蟹目录中已没有该游戏', opened: false, status: 'disabled' })
  })

  it('reads the 盼之 list without a 盼之 sign-in when there is no usable 盼之 sync account', async () => {
    const panzhiAccount = (await op.get('/saas/sync-accounts')).body.items.find((a: any) => a.channelCode === 'panzhi').id
    expect((await op.delete(`/saas/sync-accounts/${panzhiAccount}`)).status).toBe(204)
    const panzhiRows = () => dbExec(f.svc, 'SELECT id FROM panzhi_games ORDER BY id', { settle: false }).trim().split(/\s+/)
    const runs = f.runner!.ran.length
    for (const [signedIn, extra] of [
      [false, '204'],
      [true, '205'],
    ] as const) {
      // none at all, then one that was never signed in
      if (signedIn) await f.syncAccount('panzhi')
      await f.market.call('PUT', '/games', { platform: 'panzhi', games: [...panzhiGames, { id: extra, name: `新仙侠${extra}` }] })
      const before = (await list()).sync.pangxie.checkedAt
      await op.post('/saas/platform-games/actions/sync', {})
      const b = await until(
        () => list(),
        (x) => !x.syncing && x.sync.pangxie.checkedAt !== before,
      )
      expect(b.sync.pangxie).toMatchObject({ error: '', warning: '' })
      expect(panzhiRows()).toEqual(['201', '202', '203', extra])
    }
    await f.market.call('PUT', '/games', { platform: 'panzhi', games: panzhiGames })
    expect(f.runner!.ran.slice(runs).filter((r) => r.startsWith('catalog.games panzhi'))).toHaveLength(2)
    const anonymous = dbExec(f.svc, "SELECT COUNT(*) FROM platform_work WHERE op = 'catalog.games' AND login_id = '' AND state = 'done'", {
      settle: false,
    }).trim()
    expect(Number(anonymous)).toBe(2)
  })

  it('reads no merchant columns with a personal sync account and keeps what it knew', async () => {
    const changed = await op.patchEncrypted(`/saas/sync-accounts/${pangxieAccount}`, { accountType: 'personal' })
    expect(changed.body.connectionStatus).toBe('unverified')
    await f.signIn(pangxieAccount, 'pangxie', 'px_personal', 'personal')
    await op.post('/saas/platform-games/actions/sync', {})
    const b = await until(
      () => list(),
      (x) => !x.syncing && x.sync.pangxie.warning !== '',
    )
    expect(b.sync.pangxie.warning).toBe('个人身份的同步账号读不到商家开通状态与导入模板')
    expect(await entryOf('1004')).toMatchObject({ opened: true, batchImport: null, templateUrl: '' })
    expect(await entryOf('1005')).toMatchObject({ opened: false, batchImport: null })
  })

  it('ends a queued sync whose sync account is deleted', async () => {
    await f.stopRunner()
    expect((await op.post('/saas/platform-games/actions/sync', {})).body.queued).toBe(true)
    expect((await op.delete(`/saas/sync-accounts/${pangxieAccount}`)).status).toBe(204)
    const b = await list()
    expect(b).toMatchObject({ syncing: false, sync: { pangxie: { error: '同步账号已删除' } } })
    expect(workCount('catalog.directory', 'queued')).toBe(0)
    expect((await op.get('/saas/platform-agent')).body.queued).toBe(false)
  })
})
