// The notice store behind the bell: order, counts, the before cursor, read marks, inbox scoping,
// counters kept by triggers, and the reports search group.
import { randomBytes } from 'node:crypto'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { type Client, dbExec, registerTenant, type Service, signInOperator, sqlText, startService } from './harness'

let svc: Service
let operator: Client
let operatorId: string
let boss: Client
let bossId: string
let tenantId: string
let other: Client

async function ok(p: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const res = await p
  if (res.status !== status) throw new Error(`expected ${status}, got ${res.status}: ${res.text}`)
  return res.body
}

// Notices written straight into the store (the producers are tested in their own suites).
function seed(user: string, workspace: string, rows: { id: string; at: string; read?: boolean; title?: string }[]) {
  const values = rows.map(
    (r) =>
      `(${sqlText(r.id)}, ${sqlText(user)}, ${sqlText(workspace)}, 'report', 'daily', '日报', ${sqlText(r.title ?? `日报 ${r.id}`)}, '2026年11月23日', '', '', ${sqlText(r.at)}, ${r.read ? sqlText(r.at) : 'NULL'})`,
  )
  dbExec(
    svc,
    `INSERT INTO notices (id, user_id, workspace, kind, report_type, report_name, title, period_label, content_id, body, created_at, read_at) VALUES ${values.join(', ')}`,
    { settle: false },
  )
}

const at = (minute: number) => `2026-11-23T01:${String(minute).padStart(2, '0')}:00.000Z`
const ids = (page: any) => page.items.map((n: any) => n.id)

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  operatorId = (await operator.get('/auth/me')).body.userId
  const t = await registerTenant(svc, operator)
  boss = t.client
  tenantId = t.tenantId
  bossId = (await boss.get('/auth/me')).body.userId
  other = (await registerTenant(svc, operator)).client
  // 30 notices, two of them at the same moment (ties by id), every third one read
  const rows = Array.from({ length: 30 }, (_, i) => ({
    id: `n${String(i).padStart(2, '0')}`,
    at: at(i === 29 ? 28 : i),
    read: i % 3 === 0,
  }))
  seed(bossId, tenantId, rows)
  // the same user's platform inbox and another user's notice
  seed(operatorId, '', [{ id: 'p1', at: at(1) }])
}, 120_000)

afterAll(async () => {
  await svc?.cleanup()
})

describe('the bell list', () => {
  it('lists newest first with ties by id, counting unread whatever the filter', async () => {
    const all = await ok(boss.get('/notifications'))
    expect(ids(all).slice(0, 3)).toEqual(['n29', 'n28', 'n27'])
    expect(all.items).toHaveLength(20)
    expect([all.total, all.unread]).toEqual([30, 20])
    expect(all.items[0].readAt).toBeUndefined()
    const read = await ok(boss.get('/notifications?status=read&pageSize=100'))
    expect([read.total, read.unread, read.items.length]).toEqual([10, 20, 10])
    const unread = await ok(boss.get('/notifications?status=unread&page=2&pageSize=15'))
    expect([unread.total, unread.items.length]).toEqual([20, 5])
  })

  it.each([
    ['pageSize=101', '/notifications?pageSize=101'],
    ['an unknown status', '/notifications?status=new'],
    ['a cursor of another inbox', '/notifications?before=p1'],
  ])('refuses %s', async (_what, path) => {
    expect((await boss.get(path)).status).toBe(400)
  })

  it('pages after the last loaded notice without skipping or repeating while items are read or added', async () => {
    const first = await ok(boss.get('/notifications?status=unread&pageSize=5'))
    const seen = ids(first)
    // reading what was loaded takes it out of the "unread" set; a new notice arrives meanwhile
    for (const id of seen) await ok(boss.post(`/notifications/${id}/actions/read`), 204)
    seed(bossId, tenantId, [{ id: 'n99', at: '2026-11-24T00:00:00.000Z' }])
    let cursor = seen[seen.length - 1]
    for (;;) {
      const page = await ok(boss.get(`/notifications?status=unread&pageSize=5&before=${cursor}`))
      if (page.items.length === 0) break
      seen.push(...ids(page))
      cursor = seen[seen.length - 1]
    }
    expect(seen).toHaveLength(20)
    expect(new Set(seen).size).toBe(20)
  })
})

describe('read marks', () => {
  it('marks read once (the time stays) and keeps to the caller and the workspace', async () => {
    await ok(boss.post('/notifications/n01/actions/read'), 204)
    const first = (await ok(boss.get('/notifications?status=read&pageSize=100'))).items.find((n: any) => n.id === 'n01').readAt
    await ok(boss.post('/notifications/n01/actions/read'), 204)
    const second = (await ok(boss.get('/notifications?status=read&pageSize=100'))).items.find((n: any) => n.id === 'n01').readAt
    expect(second).toBe(first)
    for (const [c, path] of [
      [other, '/notifications/n02/actions/read'],
      [operator, '/saas/notifications/n02/actions/read'],
      [boss, '/notifications/p1/actions/read'],
    ] as const) {
      const res = await c.post(path)
      expect([res.status, res.body.message]).toEqual([404, '通知不存在'])
    }
  })

  it('reads all of the caller in this workspace only, and the counters equal the rows', async () => {
    await ok(boss.post('/notifications/actions/read-all'), 204)
    expect((await ok(boss.get('/notifications'))).unread).toBe(0)
    expect((await ok(operator.get('/saas/notifications'))).unread).toBe(1)
    // the counters follow every write: reads, deletes (retention), new notices
    dbExec(svc, `UPDATE notices SET read_at = NULL WHERE id IN ('n03', 'n04')`, { settle: false })
    dbExec(svc, `DELETE FROM notices WHERE id IN ('n05', 'n03')`, { settle: false })
    seed(bossId, tenantId, [
      { id: 'n98', at: at(40) },
      { id: 'old1', at: '2024-01-01T00:00:00.000Z' },
    ])
    // the retention job removes notices older than a year
    await svc.runJobs()
    expect(dbExec(svc, `SELECT COUNT(*) FROM notices WHERE id = 'old1'`, { settle: false }).trim()).toBe('0')
    const counts = dbExec(
      svc,
      `SELECT c.total, c.unread, (SELECT COUNT(*) FROM notices n WHERE n.user_id = c.user_id AND n.workspace = c.workspace), (SELECT COUNT(*) FROM notices n WHERE n.user_id = c.user_id AND n.workspace = c.workspace AND n.read_at IS NULL) FROM notice_counters c WHERE c.user_id = ${sqlText(bossId)}`,
      { settle: false },
    )
      .trim()
      .split('|')
      .map(Number)
    expect(counts).toEqual([counts[2], counts[3], counts[2], counts[3]])
    expect(counts[1]).toBe(2)
  })
})

describe('search', () => {
  it('finds the caller’s own report notices by title and opens the centre', async () => {
    seed(bossId, tenantId, [{ id: 'sx1', at: at(50), title: `星河${randomBytes(2).toString('hex')}日报` }])
    const res = await ok(boss.get('/search?q=星河'))
    const group = res.groups.find((g: any) => g.id === 'reports')
    expect(group.items[0]).toMatchObject({ id: 'sx1', path: '/workbench?reportNotice=sx1' })
    const theirs = await ok(other.get('/search?q=星河'))
    expect(theirs.groups.find((g: any) => g.id === 'reports')).toBeUndefined()
  })
})

describe('import-template notices', () => {
  it('tells every importer of each tenant once per game when the columns change, and not otherwise', async () => {
    const game = await ok(
      operator.post('/games', {
        name: `通知游戏${randomBytes(2).toString('hex')}`,
        code: '',
        enabled: true,
        vendor: '',
        iconUrl: '',
        coverUrl: '',
        fieldSettings: {},
      }),
    )
    const mine = async (c: Client) =>
      (await ok(c.get('/notifications?pageSize=100'))).items.filter((n: any) => n.kind === 'import-template')
    await ok(operator.patch(`/games/${game.id}`, { fieldSettings: { uid: { required: true, visible: true } } }))
    const first = await mine(boss)
    expect(first).toHaveLength(1)
    expect(first[0]).toMatchObject({
      title: `${game.name}账号导入模板已更新`,
      body: `入库必填项有变化，请重新下载「${game.name}」的导入模板后再导入。`,
    })
    expect(first[0].readAt).toBeUndefined()
    expect(await mine(other)).toHaveLength(1)
    // a second change while unread updates the notice
    await ok(operator.patch(`/games/${game.id}`, { fieldSettings: {} }))
    const second = await mine(boss)
    expect(second.map((n: any) => n.id)).toEqual([first[0].id])
    // a save that leaves the required set as it is creates nothing; after reading, a change adds a new one
    await ok(boss.post(`/notifications/${first[0].id}/actions/read`), 204)
    await ok(operator.patch(`/games/${game.id}`, { fieldSettings: { uid: { required: false, visible: false } } }))
    expect(await mine(boss)).toHaveLength(1)
    await ok(operator.patch(`/games/${game.id}`, { fieldSettings: { uid: { required: true, visible: true } } }))
    expect(await mine(boss)).toHaveLength(2)
  })
})
