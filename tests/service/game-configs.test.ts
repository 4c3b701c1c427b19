// Configuration snapshots over real HTTP: captures of the stand-in's publish
// pages through a scripted platform login machine, the changes between two
// captures (one table of snapshot pairs), automatic import of new options and
// changed server ids, and apply / ignore, which never delete anything.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'

vi.setConfig({ testTimeout: 120_000 })
import { randomUUID } from 'node:crypto'
import { dbExec, registerTenant, type Client } from './harness'
import { directoryGame, platformFixture, until, type PlatformFixture } from './platform-fixture'

type Game = ReturnType<typeof directoryGame> & Record<string, any>

const base = () => ({
  fields: [
    {
      key: 'rank',
      label: '段位',
      required: true,
      control: 'select',
      options: [
        { value: 'g', label: '黄金' },
        { value: 's', label: '白银' },
      ],
      modes: ['single'],
    },
    { key: 'hero', label: '英雄数', required: false, control: 'input', options: [], modes: ['single', 'import'] },
  ],
  servers: [{ id: 's1', name: '一区', children: [{ id: 's1-1', name: '一服' }] }],
  shots: [{ key: 'auto', label: '自动截图' }],
})

// (name, the new configuration from the previous one, expected [kind, status] in order)
const pairs: Array<[string, (c: any) => void, Array<[string, string]>]> = [
  [
    'field added',
    (c) =>
      c.fields.push({
        key: 'skin',
        label: '皮肤',
        required: false,
        control: 'checkbox',
        options: [{ value: 'a', label: '龙' }],
        modes: ['single'],
      }),
    [['field-added', 'pending']],
  ],
  ['field removed', (c) => c.fields.pop(), [['field-removed', 'pending']]],
  ['field renamed', (c) => (c.fields[1].label = '英雄数量'), [['field-renamed', 'pending']]],
  ['control changed', (c) => (c.fields[0].control = 'checkbox'), [['field-control-changed', 'pending']]],
  ['radio is the same single choice', (c) => (c.fields[0].control = 'radio'), []],
  ['option added', (c) => c.fields[0].options.push({ value: 'd', label: '钻石' }), [['option-added', 'auto']]],
  ['option removed', (c) => c.fields[0].options.pop(), [['option-removed', 'pending']]],
  ['option renamed in place', (c) => (c.fields[0].options[0].label = '黄金段'), [['option-renamed', 'pending']]],
  [
    'options swapped out',
    (c) =>
      (c.fields[0].options = [
        { value: 'x', label: '青铜' },
        { value: 'y', label: '王者' },
      ]),
    [
      ['option-added', 'auto'],
      ['option-added', 'auto'],
      ['option-removed', 'pending'],
      ['option-removed', 'pending'],
    ],
  ],
  ['server added', (c) => c.servers.push({ id: 's2', name: '二区' }), [['server-added', 'pending']]],
  ['server removed', (c) => (c.servers[0].children = []), [['server-removed', 'pending']]],
  ['server id changed', (c) => (c.servers[0].children[0].id = 's1-9'), [['server-id-changed', 'auto']]],
  [
    'shots',
    (c) => (c.shots = [{ key: 'manual', label: '手动截图' }]),
    [
      ['shot-added', 'pending'],
      ['shot-removed', 'pending'],
    ],
  ],
  ['required and modes only', (c) => ((c.fields[0].required = false), (c.fields[1].modes = ['single'])), []],
]

let f: PlatformFixture
let op: Client
const caseGames: Game[] = pairs.map((p, i) => ({ ...directoryGame(3001 + i, `配置${i + 1}`), ...base() }))
// The game of the apply tests: its catalogue game is designed before the first capture.
const applyGame: Game = { ...directoryGame(3100, '配置游戏'), ...base() }

const configs = async () => (await op.get('/saas/game-configs')).body
async function captureRound() {
  const before = (await configs()).sync.checkedAt
  const res = await op.post('/saas/game-configs/actions/sync', {})
  expect(res.status).toBe(200)
  return until(configs, (b) => !b.syncing && b.sync.checkedAt !== before)
}
const detail = async (gameId: string, platform = 'pangxie') => (await op.get(`/saas/game-configs/${gameId}/${platform}`)).body
const putGame = (g: Game) => f.market.call('PUT', `/games/pangxie/${g.id}`, g)
const entries = async () => (await op.get('/saas/platform-games?pageSize=100')).body.items as any[]

const gameIds = new Map<string, string>() // platform game id -> catalogue game id
let applyGameId = ''
let rankId = ''

beforeAll(async () => {
  f = await platformFixture({ games: { pangxie: [...caseGames, applyGame], panzhi: [{ id: '301', name: '配置游戏' }] } })
  op = f.op
  await f.startRunner()
  await f.signIn(await f.syncAccount('pangxie'), 'pangxie', 'px_merchant')
  await f.signIn(await f.syncAccount('panzhi'), 'panzhi', 'pz_merchant')
  await op.post('/saas/platform-games/actions/sync', {})
  await until(
    () => op.get('/saas/platform-games').then((r) => r.body),
    (b) => !b.syncing && b.total === caseGames.length + 1,
  )

  // the apply game exists in the catalogue with one attribute and one region of the platform's names
  const game = (await op.post('/games', { name: '配置游戏', accountTypes: [{ code: 'GF', name: '官服' }] })).body
  applyGameId = game.id
  rankId = (
    await op.post(`/games/${game.id}/attribute-definitions`, {
      groupId: '',
      code: 'rank',
      label: '段位',
      controlType: 'select',
      valueType: 'option',
      rules: {},
      unit: '',
      helpText: '',
      sortOrder: 0,
      enabled: true,
      requiredOnIntake: false,
      requiredOnListing: false,
      isPublic: false,
      filterable: false,
    })
  ).body.id
  await op.post(`/games/${game.id}/attribute-options`, { attributeId: rankId, code: 'gold', label: '黄金' })
  const region = (await op.post('/game-servers', { gameId: game.id, name: '一区' })).body
  await op.post('/game-servers', { gameId: game.id, parentId: region.id, name: '一服' })

  for (const e of await entries()) {
    const res = await op.post(`/saas/platform-games/${e.id}/actions/enable`, { panzhiGameId: e.platformGameId === '3100' ? '301' : '' })
    expect(res.status).toBe(200)
    gameIds.set(e.platformGameId, res.body.gameId)
  }
  await captureRound()
}, 90_000)
afterAll(async () => f?.cleanup())

describe('snapshots', () => {
  it('takes the first capture as a baseline and lists one row per enabled game', async () => {
    const b = await configs()
    expect(b.items).toHaveLength(caseGames.length + 1)
    expect(b.sync).toMatchObject({ games: caseGames.length + 1, failed: 0, error: '' })
    const row = b.items.find((i: any) => i.gameId === applyGameId)
    expect(row.platforms.pangxie).toMatchObject({ fields: 2, servers: 2, shots: 1, error: '', pending: 0 })
    expect(row.platforms.panzhi).toMatchObject({ capturedAt: expect.any(String), error: '' })
    expect(b.items.find((i: any) => i.gameId === gameIds.get('3001')).platforms.panzhi).toBeUndefined()
    const d = await detail(applyGameId)
    expect(d.gameName).toBe('配置游戏')
    expect(d.state).toMatchObject({ platformGameId: '3100', error: '', changes: [] })
    expect(d.state.snapshot.fields[0]).toEqual({
      key: 'rank',
      label: '段位',
      required: true,
      control: 'single',
      options: [{ text: '黄金' }, { text: '白银' }],
      modes: ['single'],
    })
    expect(d.state.snapshot.servers).toEqual([
      { id: 's1', label: '一区', path: ['一区'] },
      { id: 's1-1', label: '一服', path: ['一区', '一服'] },
    ])
    expect((await op.get(`/saas/game-configs/${gameIds.get('3001')}/panzhi`)).body.message).toBe('未确认盼之游戏')
    expect((await op.get(`/saas/game-configs/${gameIds.get('3001')}/taobao`)).status).toBe(404)
    expect((await op.get(`/saas/game-configs/nope/pangxie`)).status).toBe(404)
  })

  it('finds every kind of change between two captures', async () => {
    for (const [i, [, change]] of pairs.entries()) {
      const g = structuredClone(caseGames[i])
      change(g)
      await putGame(g)
    }
    await captureRound()
    for (const [i, [name, , expected]] of pairs.entries()) {
      const d = await detail(gameIds.get(caseGames[i].id)!)
      expect(
        d.state.changes.map((c: any) => [c.kind, c.status]),
        name,
      ).toEqual(expected)
      for (const c of d.state.changes.filter((x: any) => x.status === 'auto')) {
        expect(c.result, name).toMatch(/^没有对应(属性|区服)，未导入$/)
        expect(c.resolvedAt, name).not.toBe('')
      }
    }
    // the same configuration again: nothing new
    await captureRound()
    const again = await detail(gameIds.get(caseGames[0].id)!)
    expect(again.state.changes).toHaveLength(1)
    // the platform undoes a pending change: it closes by itself
    await putGame(caseGames[0])
    await captureRound()
    expect((await detail(gameIds.get(caseGames[0].id)!)).state.changes.map((c: any) => [c.status, c.result])).toEqual([
      ['ignored', '平台已恢复原状'],
    ])
  })
})

describe('import', () => {
  const applyWith = (ids: string[], platform = 'pangxie') => op.post(`/saas/game-configs/${applyGameId}/${platform}/actions/apply`, { ids })
  const form = async () => (await op.get(`/games/${applyGameId}/attribute-form`)).body
  const change = async (kind: string) =>
    (await detail(applyGameId)).state.changes.find((c: any) => c.kind === kind && c.status === 'pending')

  it('takes new options and server ids over at once and imports a new field on request', async () => {
    const g = structuredClone(applyGame)
    g.fields[0].options.push({ value: 'd', label: '钻石' })
    g.fields.push({
      key: 'skin',
      label: '皮肤',
      required: true,
      control: 'checkbox',
      options: [
        { value: 'a', label: '龙' },
        { value: 'b', label: '凤' },
      ],
      modes: ['single'],
    })
    g.servers[0].children[0].id = 's1-9'
    await putGame(g)
    await captureRound()
    const d = await detail(applyGameId)
    expect(d.state.changes.map((c: any) => [c.kind, c.status, c.result])).toEqual([
      ['option-added', 'auto', '已新增选项「钻石」'],
      ['field-added', 'pending', ''],
      ['server-id-changed', 'auto', '已更新区服平台 ID'],
    ])
    expect((await form()).options.filter((o: any) => o.attributeId === rankId).map((o: any) => o.label)).toEqual(['黄金', '钻石'])
    const values = (await op.get(`/game-servers/platform-values?gameId=${applyGameId}`)).body
    expect(JSON.stringify(values)).toContain('s1-9')

    const added = await applyWith([d.state.changes[1].id])
    expect(added.status).toBe(200)
    expect(added.body.state.changes[1]).toMatchObject({ status: 'applied', result: '已新增属性「皮肤」' })
    const after = await form()
    const skin = after.definitions.find((x: any) => x.label === '皮肤')
    expect(skin).toMatchObject({ controlType: 'multi_select', requiredOnListing: true })
    expect(after.groups.find((x: any) => x.id === skin.groupId).name).toBe('平台字段')
    expect(after.options.filter((o: any) => o.attributeId === skin.id).map((o: any) => o.label)).toEqual(['龙', '凤'])
    applyGame.fields = g.fields
    applyGame.servers = g.servers
  })

  it('follows renames only of untouched rows and never deletes', async () => {
    // an administrator renames 段位; the platform renames both fields and drops an option and a server
    await op.patch(`/games/${applyGameId}/attribute-definitions/${rankId}`, { label: '段位（改）' })
    const g = structuredClone(applyGame)
    g.fields[0].label = '排位'
    g.fields[1].label = '英雄数量'
    g.fields[2].label = '时装'
    g.fields[2].options = [{ value: 'a', label: '龙' }]
    g.servers[0].children = []
    await putGame(g)
    await captureRound()
    const d = await detail(applyGameId)
    const pending = d.state.changes.filter((c: any) => c.status === 'pending')
    expect(pending.map((c: any) => c.kind).sort()).toEqual([
      'field-renamed',
      'field-renamed',
      'field-renamed',
      'option-removed',
      'server-removed',
    ])
    const res = await applyWith(pending.map((c: any) => c.id))
    const results = Object.fromEntries(
      res.body.state.changes.filter((c: any) => pending.some((p: any) => p.id === c.id)).map((c: any) => [c.after || c.before, c.result]),
    )
    expect(results).toEqual({
      排位: '已被管理员修改，未跟随',
      英雄数量: '没有对应属性，未导入',
      时装: '已改名为「时装」',
      凤: '选项保留',
      's1-9': '区服保留，已移除平台对应',
    })
    const after = await form()
    expect(after.definitions.map((x: any) => x.label).sort()).toEqual(['时装', '段位（改）'])
    expect(after.options.map((o: any) => o.label)).toContain('凤')
    expect((await op.get('/game-servers')).body.items.filter((s: any) => s.gameId === applyGameId).map((s: any) => s.name)).toEqual([
      '一区',
      '一服',
    ])
    expect(JSON.stringify((await op.get(`/game-servers/platform-values?gameId=${applyGameId}`)).body)).not.toContain('s1-9')
    applyGame.fields = g.fields
    applyGame.servers = g.servers
  })

  it('changes no control of an attribute that accounts use', async () => {
    const tenant = (await registerTenant(f.svc, op)).client
    const form0 = await form()
    const server = (await op.get('/game-servers')).body.items.find((s: any) => s.gameId === applyGameId && s.name === '一服')
    const gold = form0.options.find((o: any) => o.attributeId === rankId && o.label === '黄金')
    const made = await tenant.postEncrypted(
      '/game-accounts',
      {
        gameId: applyGameId,
        accountType: 'GF',
        serverId: server.id,
        loginAccount: 'u1',
        password: 'p',
        realNameStatus: '可二次',
        gameAttributes: { [rankId]: gold.id },
      },
      { 'Idempotency-Key': randomUUID() },
    )
    expect(made.status, made.text).toBe(200)
    // the administrator's label back to the imported one, so only the use holds the control
    await op.patch(`/games/${applyGameId}/attribute-definitions/${rankId}`, { label: '段位' })
    const g = structuredClone(applyGame)
    g.fields[0].control = 'input'
    g.fields[2].control = 'radio'
    await putGame(g)
    await captureRound()
    const pending = (await detail(applyGameId)).state.changes.filter(
      (c: any) => c.status === 'pending' && c.kind === 'field-control-changed',
    )
    expect(pending).toHaveLength(2)
    const res = await applyWith(pending.map((c: any) => c.id))
    const byKey = Object.fromEntries(
      res.body.state.changes.filter((c: any) => pending.some((p: any) => p.id === c.id)).map((c: any) => [c.fieldKey, c.result]),
    )
    expect(byKey).toEqual({ rank: '属性已有账号使用，未改控件', skin: '已改为「select」' })
    const defs = (await form()).definitions
    expect(defs.find((x: any) => x.id === rankId).controlType).toBe('select')
    expect(defs.find((x: any) => x.label === '时装').controlType).toBe('select')
    applyGame.fields = g.fields
  })

  it('ignores on request, refuses ids of other games and holds automatic import while the catalogue is locked', async () => {
    const g = structuredClone(applyGame)
    g.shots = []
    g.fields[2].options.push({ value: 'q', label: '麒麟' })
    await putGame(g)
    // locked while the round runs (the operator's sync itself is a catalogue write)
    const before = (await configs()).sync.checkedAt
    expect((await op.post('/saas/game-configs/actions/sync', {})).status).toBe(200)
    dbExec(f.svc, `INSERT INTO settings (key, value) VALUES ('catalog_locked', 'true')`)
    try {
      await until(configs, (b) => !b.syncing && b.sync.checkedAt !== before)
      const held = await change('option-added')
      expect(held.result).toBe('游戏目录已锁定，解锁后可导入')
      expect((await applyWith([held.id])).status).toBe(403)
    } finally {
      dbExec(f.svc, `DELETE FROM settings WHERE key = 'catalog_locked'`)
    }
    const shot = await change('shot-removed')
    const other = (await detail(gameIds.get(caseGames[1].id)!)).state.changes[0]
    const refused = await applyWith([shot.id, other.id])
    expect([refused.status, refused.body.message]).toEqual([400, '变化不存在'])
    expect((await op.post(`/saas/game-configs/${applyGameId}/panzhi/actions/apply`, { ids: [shot.id] })).status).toBe(400)
    expect((await change('shot-removed')).id).toBe(shot.id)

    const ignored = await op.post(`/saas/game-configs/${applyGameId}/pangxie/actions/ignore`, { ids: [shot.id] })
    expect(ignored.body.state.changes.find((c: any) => c.id === shot.id)).toMatchObject({ status: 'ignored', result: '已忽略' })
    // resolved ones are skipped
    const held = await change('option-added')
    const both = await applyWith([shot.id, held.id])
    expect(both.body.state.changes.find((c: any) => c.id === shot.id).status).toBe('ignored')
    expect(both.body.state.changes.find((c: any) => c.id === held.id)).toMatchObject({ status: 'applied', result: '已新增选项「麒麟」' })
  })
})
