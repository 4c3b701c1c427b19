// Sorting the inventory list: every sortable key in both directions with the id tie-break, and
// the recovery view behind its permission.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes, randomUUID } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let admin: Client
let clerk: Client

const sql = (statement: string) => dbExec(svc, statement, { settle: false }).trim()

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

beforeAll(async () => {
  svc = await startService()
  const operator = (await signInOperator(svc)).client
  const game = await ok(
    operator.post('/games', {
      name: '排序游戏',
      code: 'PXYX',
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    }),
  )
  const t = await registerTenant(svc, operator)
  admin = t.client
  // Twelve accounts; the columns take few distinct values so that ties meet the tie-break.
  const words = {
    status: ['待上架', '已上架', '已售出'],
    account_status: ['正常', '问题号'],
    real_name_status: ['', '可二次', '包人脸'],
    acquired_at: ['2026-01-01T00:00:00.000Z', '2026-02-01T00:00:00.000Z'],
    updated_at: ['2026-03-01T00:00:00.000Z', '2026-01-05T00:00:00.000Z', '2026-02-01T00:00:00.000Z'],
  }
  for (let i = 0; i < 12; i++) {
    const { id } = await ok(
      admin.postEncrypted(
        '/game-accounts',
        { gameId: game.id, loginAccount: `s${randomBytes(4).toString('hex')}` },
        { 'Idempotency-Key': randomUUID() },
      ),
    )
    const sets = Object.entries(words).map(([col, vals]) => `${col} = '${vals[(i * 7 + col.length) % vals.length]}'`)
    sql(`UPDATE game_accounts SET ${sets.join(', ')}, created_at = '2026-01-0${1 + (i % 3)}T00:00:00.000Z' WHERE id = '${id}'`)
  }
  const roleId = `r${randomBytes(6).toString('hex')}`
  sql(
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${t.tenantId}', 'viewer', '查看', 1, '["account.view"]', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  )
  const dept = await ok(admin.post('/departments', { name: '库存部', parentId: '', enabled: true }))
  const name = `view${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  await ok(
    admin.postEncrypted('/employees', { name: '查看员', enabled: true, departmentId: dept.id, username: name, password, roles: [roleId] }),
  )
  clerk = await signIn(svc, name, password)
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('inventory sorting', () => {
  const keys: [string, (a: any) => string | number][] = [
    ['number', (a) => Number(a.number.slice(1))],
    ['status', (a) => a.status],
    ['accountStatus', (a) => a.accountStatus],
    ['realNameStatus', (a) => a.realNameStatus ?? ''],
    ['acquiredAt', (a) => a.acquiredAt],
    ['updatedAt', (a) => a.updatedAt],
    ['createdAt', (a) => a.createdAt],
  ]

  it.each(keys)('orders by %s both ways with ties broken by id', async (key, value) => {
    const list = async (order: string) =>
      (await ok(admin.get(`/game-accounts?view=recovery&sortBy=${key}&sortOrder=${order}&pageSize=100`))).items as any[]
    const asc = await list('asc')
    const desc = await list('desc')
    expect(asc).toHaveLength(12)
    // Descending is ascending reversed, ties included: the id breaks them the same way.
    expect(desc.map((a) => a.id)).toEqual([...asc].reverse().map((a) => a.id))
    const seen = new Set<string | number>()
    for (let i = 1; i < asc.length; i++) {
      const [p, q] = [value(asc[i - 1]), value(asc[i])]
      if (p === q) expect(asc[i - 1].id < asc[i].id, `${key} tie`).toBe(true)
      else {
        // Equal values stay together; numbers and ISO times rise.
        expect(seen.has(q), `${key} ${q} split`).toBe(false)
        if (typeof p === 'number' || key.endsWith('At')) expect(p < q, `${key} ${p} ${q}`).toBe(true)
      }
      seen.add(p)
    }
    // A page of the sorted list is a slice of the whole.
    const page2 = (await ok(admin.get(`/game-accounts?view=recovery&sortBy=${key}&sortOrder=asc&pageSize=10&page=2`))).items
    expect(page2.map((a: any) => a.id)).toEqual(asc.slice(10).map((a) => a.id))
  })

  it('keeps the recovery view behind its permission', async () => {
    expect((await clerk.get('/game-accounts?view=recovery')).status).toBe(403)
    expect((await clerk.get('/game-accounts')).status).toBe(200)
  })
})
