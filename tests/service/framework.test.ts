// What the framework does for every area, seen over HTTP: declared unique
// indexes answer 409 with their message, typed bodies refuse unknown fields and
// numbers beyond range, and the route table is printed without a database.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { execFileSync } from 'node:child_process'
import { randomBytes, randomUUID } from 'node:crypto'
import { dbExec, registerTenant, serviceBin, signInOperator, startService, type Answer, type Client, type Service } from './harness'

let svc: Service
let op: Client
let dealer: Client
let game: any
let otherGame: any
let region: any
let north: any
let group: any
let rank: any
let gold: any

async function ok(res: Promise<Answer>) {
  const r = await res
  if (r.status !== 200) throw new Error(`expected 200, got ${r.status}: ${r.text}`)
  return r.body
}

beforeAll(async () => {
  svc = await startService()
  op = (await signInOperator(svc)).client
  game = await ok(
    op.post('/games', {
      name: '框架游戏',
      code: 'KJYX',
      accountTypes: [{ code: 'AND', name: '安卓' }],
      fieldSettings: { password: { required: false }, realNameStatus: { required: false } },
    }),
  )
  otherGame = await ok(op.post('/games', { name: '另一游戏', code: 'LYYX' }))
  region = await ok(op.post('/game-servers', { gameId: game.id, parentId: '', name: '华东', code: 'HD' }))
  north = await ok(op.post('/game-servers', { gameId: game.id, parentId: '', name: '华北', code: 'HB' }))
  const base = `/games/${game.id}`
  group = await ok(op.post(`${base}/attribute-groups`, { name: '基础', sortOrder: 0, enabled: true }))
  rank = await ok(
    op.post(`${base}/attribute-definitions`, {
      groupId: '',
      code: 'rank',
      label: '段位',
      controlType: 'select',
      valueType: 'option',
      rules: {},
      sortOrder: 0,
      enabled: true,
    }),
  )
  gold = await ok(op.post(`${base}/attribute-options`, { attributeId: rank.id, code: 'gold', label: '黄金', sortOrder: 0, enabled: true }))
  dealer = (await registerTenant(svc, op)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

describe('unique constraints', () => {
  it('answers 409 with the declared message in every area', async () => {
    const base = `/games/${game.id}`
    const login = `qq${randomBytes(4).toString('hex')}`
    const account = () =>
      dealer.postEncrypted(
        '/game-accounts',
        { gameId: game.id, accountType: 'AND', serverId: region.id, loginAccount: login },
        {
          'Idempotency-Key': randomUUID(),
        },
      )
    expect((await account()).status).toBe(200)
    await ok(dealer.post('/dictionary-items', { id: 'dup', type: 'guarantee', label: '原有' }))
    const cases: Array<[string, () => Promise<Answer>, string, string | RegExp]> = [
      ['new game with a used code', () => op.post('/games', { name: '重复', code: 'LYYX' }), 'DUPLICATE', '编码已被其他游戏使用'],
      ['game recoded to a used code', () => op.patch(`/games/${otherGame.id}`, { code: 'KJYX' }), 'DUPLICATE', '编码已被其他游戏使用'],
      [
        'server with a code used in the game',
        () => op.post('/game-servers', { gameId: game.id, name: '重复', code: 'HB' }),
        'DUPLICATE',
        '编码在该游戏内已被使用',
      ],
      ['server recoded to a used code', () => op.patch(`/game-servers/${north.id}`, { code: 'HD' }), 'DUPLICATE', '编码在该游戏内已被使用'],
      [
        'field with a used code',
        () => op.post(`${base}/attribute-definitions`, { code: 'RANK', label: '等级', controlType: 'text' }),
        'DUPLICATE',
        '等级：字段标识重复',
      ],
      [
        'option with a used code',
        () => op.post(`${base}/attribute-options`, { attributeId: rank.id, code: 'GOLD', label: '金' }),
        'DUPLICATE',
        '段位：选项标识重复',
      ],
      ['account with a login in stock', account, 'ACCOUNT_DUPLICATE', /^该游戏账号已在库/],
      [
        'dictionary item with a used identifier',
        () => dealer.post('/dictionary-items', { id: 'dup', type: 'guarantee', label: '重复' }),
        'DUPLICATE',
        /^该类型下已有此标识/,
      ],
    ]
    for (const [what, send, code, message] of cases) {
      const res = await send()
      expect([what, res.status, res.body?.code], res.text).toEqual([what, 409, code])
      expect(res.body.message, what).toMatch(message)
    }
    // the same server code in another game is no duplicate
    expect((await op.post('/game-servers', { gameId: otherGame.id, name: '华北', code: 'HB' })).status).toBe(200)
  })
})

describe('typed bodies', () => {
  const writes = () => {
    const base = `/games/${game.id}`
    return [
      ['POST', '/games', { name: '新游戏' }],
      ['PATCH', `/games/${game.id}`, { name: '框架游戏' }],
      ['POST', '/game-servers', { gameId: game.id, name: '新区' }],
      ['PATCH', `/game-servers/${region.id}`, { name: '华东' }],
      ['POST', `${base}/attribute-groups`, { name: '新分组' }],
      ['PATCH', `${base}/attribute-groups/${group.id}`, { name: '基础' }],
      ['POST', `${base}/attribute-definitions`, { code: 'note', label: '说明', controlType: 'text' }],
      ['PATCH', `${base}/attribute-definitions/${rank.id}`, { label: '段位' }],
      ['POST', `${base}/attribute-options`, { attributeId: rank.id, code: 'silver', label: '白银' }],
      ['PATCH', `${base}/attribute-options/${gold.id}`, { label: '黄金' }],
    ] as Array<[string, string, Record<string, unknown>]>
  }

  it('refuses unknown fields and numbers beyond range on the catalogue writes', async () => {
    for (const [method, path, body] of writes()) {
      const unknown = await op.request(method, path, { json: { ...body, roles: [] } })
      expect([method, path, unknown.status, unknown.body?.message]).toEqual([method, path, 400, '请求包含未知字段：roles'])
      const text = JSON.stringify(body).replace(/}$/, ',"sortOrder":1e400}')
      const huge = await op.request(method, path, { body: text, headers: { 'Content-Type': 'application/json' } })
      expect([method, path, huge.status], huge.text).toEqual([method, path, 400])
      expect(huge.body.message).toMatch(/[\u3400-\u9fff]/)
    }
    // nothing of the refused bodies was stored
    const form = await ok(op.get(`/games/${game.id}/attribute-form`))
    expect(form.groups.map((g: any) => g.name)).toEqual(['基础'])
  })

  it('names the field in type and length refusals', async () => {
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ gameId: game.id, name: 5 }, '名称格式无效'],
      [{ gameId: game.id, name: '\u3000 ' }, '请填写名称'],
      [{ gameId: game.id, name: '区'.repeat(65) }, '名称最多 64 个字'],
      [{ gameId: game.id, name: '区', sortOrder: -1 }, '排序须为 0–1000000000 的整数'],
      [{ gameId: game.id, name: '区', enabled: 'yes' }, '启用状态格式无效'],
    ]
    for (const [body, message] of cases) {
      const res = await op.post('/game-servers', body)
      expect([res.status, res.body?.message]).toEqual([400, message])
    }
  })
})

describe('catalogue cache', () => {
  it('follows writes that reach the tables by any way', async () => {
    const names = async () => (await ok(op.get('/games'))).items.map((g: any) => g.name)
    expect(await names()).toContain('另一游戏')
    dbExec(svc, `UPDATE games SET name = '直接改名' WHERE id = '${otherGame.id}'`, { settle: false })
    expect(await names()).toContain('直接改名')
    const form = async () => (await ok(op.get(`/games/${game.id}/attribute-form`))).groups.map((g: any) => g.name)
    expect(await form()).toEqual(['基础'])
    dbExec(svc, `DELETE FROM attribute_groups WHERE id = '${group.id}'`, { settle: false })
    expect(await form()).toEqual([])
  })
})

describe('answers', () => {
  it('writes numbers as people read them', async () => {
    const list = await dealer.get('/game-accounts')
    expect(list.status, list.text).toBe(200)
    expect(list.text).toMatch(/"avgStockDays":-?\d+(\.\d+)?[,}]/)
    expect(list.text).not.toMatch(/:-?[\d.]+[eE]/)
  })

  it('pages by one convention: pageSize 1 to the list maximum, 400 otherwise', async () => {
    const cases: Array<[string, number]> = [
      ['pageSize=1&page=1', 200],
      ['pageSize=100', 200],
      ['pageSize=0', 400],
      ['pageSize=101', 400],
      ['pageSize=abc', 400],
      ['pageSize=1.5', 400],
      ['page=0', 400],
      ['page=x', 400],
    ]
    for (const [query, status] of cases) {
      const res = await dealer.get(`/game-accounts?${query}`)
      expect([query, res.status]).toEqual([query, status])
      if (status === 400) expect(res.body.message).toBe('筛选条件无效')
    }
  })
})

describe('route table', () => {
  it('prints every route with its permissions and flags without opening a database', () => {
    const routes = JSON.parse(execFileSync(serviceBin, ['--routes'], { encoding: 'utf8', env: { PATH: process.env.PATH } }))
    const find = (method: string, pattern: string) => routes.find((r: any) => r.method === method && r.pattern === pattern)
    expect(find('GET', '/games')).toEqual({
      method: 'GET',
      pattern: '/games',
      permissions: ['games.view', 'account.create'],
      flags: ['api_key'],
    })
    // Keys reach the catalogue and their own check only; never a DELETE, a tenant or an encrypted route.
    const keyed = routes.filter((r: any) => r.flags.includes('api_key'))
    expect(keyed.map((r: any) => `${r.method} ${r.pattern}`)).toContain('GET /open/key')
    for (const r of keyed) {
      expect(r.method).not.toBe('DELETE')
      expect(r.flags).not.toContain('tenant')
      expect(r.flags).not.toContain('encrypted')
      expect(r.pattern === '/open/key' || /^\/game/.test(r.pattern), r.pattern).toBe(true)
    }
    expect(find('POST', '/game-accounts').flags).toEqual(['encrypted', 'idempotent', 'tenant'])
    expect(find('POST', '/auth/login').flags).toEqual(['encrypted', 'no_oplog', 'public'])
    for (const r of routes) expect([...r.flags].sort(), `${r.method} ${r.pattern}`).toEqual(r.flags)
  })
})
