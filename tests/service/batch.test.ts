// Batch changes of the inventory over real HTTP: price, tags and distribution tag of selected
// accounts with their per-account refusals, repricing by distribution tag, and the replay of a
// request under the same Idempotency-Key.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes, randomUUID } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let admin: Client
let clerk: Client
let tenantId: string
let gameId: string

async function ok(res: Promise<{ status: number; body: any; text: string }>, status = 200) {
  const r = await res
  if (r.status !== status) throw new Error(`expected ${status}, got ${r.status}: ${r.text}`)
  return r.body
}

const sql = (statement: string) => dbExec(svc, statement, { settle: false }).trim()

async function account(c: Client, values: Record<string, unknown> = {}) {
  const body = { gameId, loginAccount: `qq${randomBytes(5).toString('hex')}`, ...values }
  const res = await ok(c.postEncrypted('/game-accounts', body, { 'Idempotency-Key': randomUUID() }))
  return res.id as string
}

async function read(id: string) {
  return (await ok(admin.get(`/game-accounts/${id}`))).account
}

function batch(c: Client, body: unknown, key?: string) {
  return c.patch('/game-accounts/batch', body, key ? { 'Idempotency-Key': key } : undefined)
}

async function items(ids: string[]) {
  const out = []
  for (const id of ids) out.push({ id, version: (await read(id)).version })
  return out
}

beforeAll(async () => {
  svc = await startService()
  const operator = (await signInOperator(svc)).client
  const game = await ok(
    operator.post('/games', {
      name: '批量游戏',
      code: 'PLYX',
      vendor: '',
      enabled: true,
      iconUrl: '',
      coverUrl: '',
      fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
    }),
  )
  gameId = game.id
  const t = await registerTenant(svc, operator)
  admin = t.client
  tenantId = t.tenantId
  const roleId = `r${randomBytes(6).toString('hex')}`
  const keys = JSON.stringify(['account.view', 'account.create', 'account.edit', 'account.batch'])
  sql(
    `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('${roleId}', '${tenantId}', 'clerk', '录入员', 1, '${keys}', '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z')`,
  )
  const dept = await ok(admin.post('/departments', { name: '收号部', parentId: '', enabled: true }))
  const name = `clerk${randomBytes(3).toString('hex')}`
  const password = `Pw-${randomBytes(8).toString('hex')}`
  await ok(
    admin.postEncrypted('/employees', { name: '录入员', enabled: true, departmentId: dept.id, username: name, password, roles: [roleId] }),
  )
  clerk = await signIn(svc, name, password)
  for (const [id, type] of [
    ['t1', 'account_tag'],
    ['t2', 'account_tag'],
    ['t3', 'account_tag'],
    ['d1', 'distribution_tag'],
    ['d2', 'distribution_tag'],
    ['d3', 'distribution_tag'],
  ])
    await ok(admin.post('/dictionary-items', { id, type, label: `标签${id}`, enabled: true }))
})

afterAll(async () => {
  await svc?.cleanup()
})

describe('batch changes of selected accounts', () => {
  it('applies each mode and refuses single accounts with their reason', async () => {
    const mine = await account(admin, { sellingPrice: '19.99', tagIds: ['t1'] })
    const cheap = await account(admin, { sellingPrice: '0.01' })
    const noPrice = await account(admin)
    const voided = await account(admin, { sellingPrice: '10' })
    sql(`UPDATE game_accounts SET account_status = '作废号' WHERE id = '${voided}'`)
    const clerks = await account(clerk, { sellingPrice: '5' })
    const tasksBefore = sql('SELECT COUNT(*) FROM platform_work')

    type Case = {
      name: string
      by: Client
      ids: string[]
      change: Record<string, unknown>
      expect: Record<string, string | true>
      after?: Record<string, Record<string, unknown>>
    }
    const cases: Case[] = [
      {
        name: 'percent rounds half up',
        by: admin,
        ids: [mine, cheap],
        change: { priceChange: { mode: 'percent', value: '-5' } },
        expect: { [mine]: true, [cheap]: true },
        after: { [mine]: { sellingPrice: '18.99' }, [cheap]: { sellingPrice: '0.01' } },
      },
      {
        name: 'percent of 10 on 0.01 keeps 0.01',
        by: admin,
        ids: [cheap],
        change: { priceChange: { mode: 'percent', value: '10' } },
        expect: { [cheap]: true },
        after: { [cheap]: { sellingPrice: '0.01' } },
      },
      {
        name: 'add needs a price, void and foreign accounts are refused',
        by: admin,
        ids: [mine, noPrice, voided],
        change: { priceChange: { mode: 'add', value: '1.01' } },
        expect: { [mine]: true, [noPrice]: '该账号还没有报价，不能加减或按百分比改价', [voided]: '作废号不可修改' },
        after: { [mine]: { sellingPrice: '20.00' }, [noPrice]: { sellingPrice: null } },
      },
      {
        name: 'a result below zero fails',
        by: admin,
        ids: [mine],
        change: { priceChange: { mode: 'add', value: '-20.01' } },
        expect: { [mine]: '调整后的报价不能小于 0' },
        after: { [mine]: { sellingPrice: '20.00' } },
      },
      {
        name: 'set gives the value',
        by: admin,
        ids: [noPrice],
        change: { priceChange: { mode: 'set', value: '88' } },
        expect: { [noPrice]: true },
        after: { [noPrice]: { sellingPrice: '88.00' } },
      },
      {
        name: "an employee may not change the administrator's account",
        by: clerk,
        ids: [mine, clerks],
        change: { priceChange: { mode: 'set', value: '7' } },
        expect: { [mine]: '只能修改自己录入的账号', [clerks]: true },
        after: { [mine]: { sellingPrice: '20.00' }, [clerks]: { sellingPrice: '7.00' } },
      },
      {
        name: 'tags add after the existing ones',
        by: admin,
        ids: [mine, cheap],
        change: { tagIds: ['t3', 't2', 't1'], tagMode: 'add' },
        expect: { [mine]: true, [cheap]: true },
        after: { [mine]: { tagIds: ['t1', 't3', 't2'] }, [cheap]: { tagIds: ['t3', 't2', 't1'] } },
      },
      {
        name: 'tags remove',
        by: admin,
        ids: [mine],
        change: { tagIds: ['t3'], tagMode: 'remove' },
        expect: { [mine]: true },
        after: { [mine]: { tagIds: ['t1', 't2'] } },
      },
      {
        name: 'tags set',
        by: admin,
        ids: [mine],
        change: { tagIds: ['t2'], tagMode: 'set' },
        expect: { [mine]: true },
        after: { [mine]: { tagIds: ['t2'] } },
      },
      {
        name: 'tags set to nothing clears',
        by: admin,
        ids: [mine],
        change: { tagIds: [], tagMode: 'set' },
        expect: { [mine]: true },
        after: { [mine]: { tagIds: [] } },
      },
      {
        name: 'distribution tag set',
        by: admin,
        ids: [mine, cheap],
        change: { distributionTagId: 'd1' },
        expect: { [mine]: true, [cheap]: true },
        after: { [mine]: { distributionTagId: 'd1' } },
      },
      {
        name: 'distribution tag cleared with ""',
        by: admin,
        ids: [cheap],
        change: { distributionTagId: '' },
        expect: { [cheap]: true },
        after: { [cheap]: { distributionTagId: '' } },
      },
    ]
    for (const c of cases) {
      const before = new Map<string, any>()
      for (const id of c.ids) before.set(id, await read(id).catch(() => null))
      const logsBefore = Number(sql(`SELECT COUNT(*) FROM operation_logs WHERE tenant_id = '${tenantId}'`))
      const res = await ok(batch(c.by, { items: await items(c.ids), ...c.change }))
      expect(
        res.items.map((i: any) => i.id),
        c.name,
      ).toEqual(c.ids)
      for (const item of res.items) {
        const want = c.expect[item.id]
        expect(item.success, `${c.name}: ${item.reason}`).toBe(want === true)
        if (want !== true) expect(item.reason, c.name).toBe(want)
        expect(item.number).toBe(before.get(item.id).number)
        const now = await read(item.id)
        // A success raises version once (none when it changed nothing); a refusal leaves it.
        const moved = now.version - before.get(item.id).version
        expect(moved, c.name).toBeGreaterThanOrEqual(0)
        expect(moved, c.name).toBeLessThanOrEqual(item.success ? 1 : 0)
        if (moved === 1) {
          const sources = sql(
            `SELECT DISTINCT source FROM account_changes WHERE account_id = '${item.id}' AND created_at >= '${before.get(item.id).updatedAt}' AND source <> '本地录入'`,
          )
          expect(sources, c.name).toBe('批量修改')
        }
      }
      for (const [id, fields] of Object.entries(c.after ?? {})) {
        const a = await read(id)
        for (const [k, v] of Object.entries(fields)) expect(a[k] ?? null, `${c.name}: ${k}`).toEqual(v)
      }
      const logsAfter = Number(sql(`SELECT COUNT(*) FROM operation_logs WHERE tenant_id = '${tenantId}'`))
      expect(logsAfter - logsBefore, c.name).toBe(1)
    }
    expect(sql('SELECT COUNT(*) FROM platform_work')).toBe(tasksBefore)
    expect(sql(`SELECT action FROM operation_logs WHERE action LIKE '批量改价%' ORDER BY created_at LIMIT 1`)).toBe(
      '批量改价 2 个账号（成功 2，失败 0）',
    )
  }, 120_000) // a dozen cases, each read back through the API and the database

  it('fails only the item whose version is stale; an unchanged item keeps its version', async () => {
    const a = await account(admin, { sellingPrice: '10' })
    const b = await account(admin, { sellingPrice: '20' })
    const sel = await items([a, b])
    await ok(admin.patchEncrypted(`/game-accounts/${b}`, { notes: '改过' }, { 'Idempotency-Key': randomUUID() }))
    const res = await ok(batch(admin, { items: sel, priceChange: { mode: 'set', value: '10' } }))
    expect(res.items).toEqual([
      { id: a, number: expect.any(String), success: true },
      { id: b, number: expect.any(String), success: false, reason: '账号已被他人修改，请刷新后重试' },
    ])
    // Setting the price it already had changes nothing.
    expect((await read(a)).version).toBe(sel[0].version)
    expect((await read(b)).sellingPrice).toBe('20.00')
  })

  it('refuses a malformed request whole before anything changes', async () => {
    const a = await account(admin, { sellingPrice: '10', tagIds: ['t1'] })
    const sel = await items([a])
    const cases: [unknown, string][] = [
      [{ items: sel, priceChange: { mode: 'set', value: '1' }, distributionTagId: 'd1' }, '请只选择一种批量修改'],
      [{ items: sel }, '请只选择一种批量修改'],
      [{ items: [], distributionTagId: 'd1' }, '请选择要修改的账号'],
      [
        { items: Array.from({ length: 1001 }, (_, i) => ({ id: `x${i}`, version: 1 })), distributionTagId: 'd1' },
        '一次最多修改 1000 个账号',
      ],
      [{ items: [...sel, ...sel], distributionTagId: 'd1' }, '同一账号不能重复提交'],
      [{ distributionTagIds: [], priceChange: { mode: 'set', value: '1' } }, '请选择分发标签'],
      [{ distributionTagIds: ['d1'], tagIds: ['t1'], tagMode: 'add' }, '按分发标签只能改价'],
      [{ items: sel, priceChange: { mode: 'double', value: '1' } }, '改价方式无效'],
      [{ items: sel, priceChange: { mode: 'set' } }, '请填写数值'],
      [{ items: sel, priceChange: { mode: 'add', value: '1.001' } }, '数值格式不正确，最多两位小数'],
      [{ items: sel, priceChange: { mode: 'set', value: '-1' } }, '统一设为的报价不能小于 0'],
      [{ items: sel, priceChange: { mode: 'percent', value: '1000.5' } }, '百分比需在 -100 到 1000 之间'],
      [{ items: sel, tagIds: ['t1'], tagMode: 'merge' }, '修改方式无效'],
      [{ items: sel, tagIds: ['t2', 'nope'], tagMode: 'set' }, '账号标签无效'],
      [{ items: sel, tagIds: ['d1'], tagMode: 'add' }, '账号标签无效'],
      [{ items: sel, distributionTagId: 'nope' }, '分发标签无效'],
    ]
    for (const [body, message] of cases) {
      const res = await batch(admin, body)
      expect(res.status, message).toBe(400)
      expect(res.body.message, JSON.stringify(body).slice(0, 80)).toBe(message)
    }
    const after = await read(a)
    expect(after.version).toBe(sel[0].version)
    expect(after.tagIds).toEqual(['t1'])
  })
})

describe('repricing by distribution tag', () => {
  it('touches exactly the listed stock under the tags, for an employee only their own', async () => {
    const inScope = await account(admin, { sellingPrice: '100', distributionTagId: 'd2' })
    const listed = await account(admin, { sellingPrice: '100', distributionTagId: 'd3' })
    sql(`UPDATE game_accounts SET status = '已上架' WHERE id = '${listed}'`)
    const problem = await account(admin, { sellingPrice: '100', distributionTagId: 'd2' })
    sql(`UPDATE game_accounts SET account_status = '问题号' WHERE id = '${problem}'`)
    const voided = await account(admin, { sellingPrice: '100', distributionTagId: 'd2' })
    sql(`UPDATE game_accounts SET account_status = '作废号' WHERE id = '${voided}'`)
    const sold = await account(admin, { sellingPrice: '100', distributionTagId: 'd2' })
    sql(`UPDATE game_accounts SET status = '已售出' WHERE id = '${sold}'`)
    const otherTag = await account(admin, { sellingPrice: '100', distributionTagId: 'd1' })
    const clerks = await account(clerk, { sellingPrice: '100', distributionTagId: 'd2' })

    const byClerk = await ok(batch(clerk, { distributionTagIds: ['d2'], priceChange: { mode: 'add', value: '1' } }))
    expect(byClerk.items.map((i: any) => i.id)).toEqual([clerks])

    const key = randomUUID()
    const body = { distributionTagIds: ['d2', 'd3'], priceChange: { mode: 'add', value: '-5' } }
    const first = await ok(batch(admin, body, key))
    expect(first.items.map((i: any) => i.id).sort()).toEqual([inScope, listed, problem, clerks].sort())
    expect(first.items.every((i: any) => i.success)).toBe(true)
    const again = await ok(batch(admin, body, key))
    expect(again).toEqual(first)
    const prices = async (ids: string[]) => Promise.all(ids.map(async (id) => (await read(id)).sellingPrice))
    expect(await prices([inScope, listed, problem, clerks])).toEqual(['95.00', '95.00', '95.00', '96.00'])
    expect(await prices([voided, sold, otherTag])).toEqual(['100.00', '100.00', '100.00'])
    // No tagged stock is a success with nothing in it.
    expect(await ok(batch(admin, { distributionTagIds: ['none'], priceChange: { mode: 'set', value: '1' } }))).toEqual({ items: [] })
  })
})
