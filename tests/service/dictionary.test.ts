// The business dictionary's service rules: identifiers unique per tenant and
// type and fixed once created, labels of at most 80 characters, soft delete
// that keeps items for the reference-data read, tenant isolation, read and
// write keys, and what a user-chosen identifier may contain.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes } from 'node:crypto'
import { dbExec, registerTenant, signIn, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let operator: Client
let a: { client: Client; tenantId: string }
let b: Client

// The reference-data catalogue reads the dictionary exactly like this.
const catalogueRead = '/dictionary-items?page=1&pageSize=100&includeDeleted=true'

beforeAll(async () => {
  svc = await startService()
  operator = (await signInOperator(svc)).client
  a = await registerTenant(svc, operator)
  b = (await registerTenant(svc, operator)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

const item = (id: string, type = 'recovery_channel', label = `名称-${id}`) => ({ id, type, label, enabled: true })

describe('dictionary items', () => {
  it('keeps an identifier unique per type and fixed after creation', async () => {
    const dealer = a.client
    const made = await dealer.post('/dictionary-items', item('ch-1', 'recovery_channel', '闲鱼'))
    expect(made.status).toBe(200)
    expect(made.body).toEqual({ id: 'ch-1', type: 'recovery_channel', label: '闲鱼', enabled: true, deleted: false })

    const dup = await dealer.post('/dictionary-items', item('ch-1', 'recovery_channel', '另一个'))
    expect(dup.status).toBe(409)
    expect(dup.body).toMatchObject({ code: 'DUPLICATE', message: expect.stringContaining('标识') })
    // the same word may name an item of another type
    expect((await dealer.post('/dictionary-items', item('ch-1', 'account_tag', '标签'))).status).toBe(200)

    // the identifier cannot change; sending it unchanged is what the editor does
    const renamed = await dealer.patch('/dictionary-items/ch-1?type=recovery_channel', { id: 'ch-2', label: '改名', enabled: true })
    expect(renamed.status).toBe(400)
    expect(renamed.body.message).toMatch(/[\u4e00-\u9fff]/)
    expect(
      (await dealer.patch('/dictionary-items/ch-1', { type: 'account_tag', id: 'ch-1', label: '新标签', enabled: false })).body,
    ).toEqual({ id: 'ch-1', type: 'account_tag', label: '新标签', enabled: false, deleted: false })
    // used in two types: the type must be named
    expect((await dealer.patch('/dictionary-items/ch-1', { id: 'ch-1', label: '歧义' })).status).toBe(409)
    expect((await dealer.patch('/dictionary-items/ch-1?type=guarantee', { label: 'x' })).status).toBe(404)
    expect((await dealer.patch('/dictionary-items/ch-1?type=recovery_channel', { type: 'account_tag', label: 'x' })).status).toBe(400)

    const list = (await dealer.get('/dictionary-items?type=recovery_channel&page=1&pageSize=20')).body
    expect(list.items).toEqual([{ id: 'ch-1', type: 'recovery_channel', label: '闲鱼', enabled: true, deleted: false }])
  })

  it('takes labels of at most 80 characters, required', async () => {
    const dealer = a.client
    // [label, status of the creation]
    const cases: Array<[unknown, number]> = [
      ['名'.repeat(80), 200],
      ['名'.repeat(81), 400],
      ['   ', 400],
      [undefined, 400],
      [7, 400],
    ]
    for (const [i, [label, status]] of cases.entries()) {
      const res = await dealer.post('/dictionary-items', { id: `len-${i}`, type: 'guarantee', label })
      expect(res.status, `case ${i}`).toBe(status)
    }
    expect((await dealer.patch('/dictionary-items/len-0', { label: '名'.repeat(81) })).status).toBe(400)
    expect((await dealer.patch('/dictionary-items/len-0', { label: '' })).status).toBe(400)
    expect((await dealer.get('/dictionary-items?type=guarantee')).body.items.map((i: any) => i.label)).toEqual(['名'.repeat(80)])
    expect((await dealer.post('/dictionary-items', { id: 'x', type: 'bogus', label: 'x' })).status).toBe(400)
    expect((await dealer.post('/dictionary-items', { ...item('x'), extra: 1 })).status).toBe(400)
  })

  it('hides a deleted item from the page but keeps it for the catalogue read and keeps its identifier taken', async () => {
    const dealer = a.client
    for (const id of ['del-1', 'del-2']) await dealer.post('/dictionary-items', item(id, 'after_sale_reason'))
    expect((await dealer.delete('/dictionary-items/del-1')).status).toBe(204)

    const page = (await dealer.get('/dictionary-items?type=after_sale_reason&page=1&pageSize=20')).body
    expect(page).toEqual({ items: [expect.objectContaining({ id: 'del-2' })], total: 1 })
    const catalogue = (await dealer.get(catalogueRead)).body.items.filter((i: any) => i.type === 'after_sale_reason')
    expect(catalogue).toEqual([
      { id: 'del-2', type: 'after_sale_reason', label: '名称-del-2', enabled: true, deleted: false },
      { id: 'del-1', type: 'after_sale_reason', label: '名称-del-1', enabled: false, deleted: true },
    ])
    expect((await dealer.post('/dictionary-items', item('del-1', 'after_sale_reason'))).status).toBe(409)
    expect((await dealer.patch('/dictionary-items/del-1', { label: 'x' })).status).toBe(404)
    expect((await dealer.delete('/dictionary-items/del-1')).status).toBe(404)
    const log = dbExec(
      svc,
      `SELECT action FROM operation_logs WHERE tenant_id = '${a.tenantId}' AND action LIKE '%del-1%' ORDER BY created_at`,
      { settle: false },
    )
    expect(log.trim().split('\n')).toEqual(['新增字典项 名称-del-1（del-1）', '删除字典项 名称-del-1（del-1）'])
  })

  it("answers 404 for another tenant's item and changes nothing", async () => {
    await a.client.post('/dictionary-items', item('mine', 'sales_type', '自营'))
    expect((await b.get(catalogueRead)).body.items.find((i: any) => i.id === 'mine')).toBeUndefined()
    expect((await b.patch('/dictionary-items/mine', { label: '他人' })).status).toBe(404)
    expect((await b.delete('/dictionary-items/mine')).status).toBe(404)
    expect((await a.client.get('/dictionary-items?type=sales_type')).body.items).toEqual([
      { id: 'mine', type: 'sales_type', label: '自营', enabled: true, deleted: false },
    ])
  })

  it('reads with dictionary-items.view or account.view and writes only with dictionary-items.manage', async () => {
    const tenant = await registerTenant(svc, operator)
    const tag = randomBytes(3).toString('hex')
    const now = '2026-01-01T00:00:00.000Z'
    await tenant.client.post('/dictionary-items', item('perm-1', 'distribution_tag'))
    const dep = (await tenant.client.post('/departments', { name: '权限测试' })).body
    // role keys -> [list, create, edit, delete]
    const cases: Array<[string[], number[]]> = [
      [['dictionary-items.view'], [200, 403, 403, 403]],
      [['account.view'], [200, 403, 403, 403]],
      [['departments.view'], [403, 403, 403, 403]],
      [
        ['dictionary-items.view', 'dictionary-items.manage'],
        [200, 200, 200, 204],
      ],
    ]
    for (const [i, [keys, expected]] of cases.entries()) {
      dbExec(
        svc,
        `INSERT INTO tenant_roles (id, tenant_id, role_key, name, enabled, permissions, created_at, updated_at) VALUES ('p${i}-${tag}', '${tenant.tenantId}', 'p${i}', '字典${i}', 1, '${JSON.stringify(keys)}', '${now}', '${now}')`,
        { settle: false },
      )
      const username = `dict${i}${tag}`
      expect(
        (
          await tenant.client.postEncrypted('/employees', {
            name: `字典${i}`,
            departmentId: dep.id,
            username,
            password: 'Password-1',
            roles: [`p${i}-${tag}`],
          })
        ).status,
      ).toBe(200)
      const emp = await signIn(svc, username, 'Password-1')
      const got = [
        (await emp.get('/dictionary-items?type=distribution_tag')).status,
        (await emp.post('/dictionary-items', item(`new-${i}`, 'distribution_tag'))).status,
        (await emp.patch('/dictionary-items/perm-1', { label: `改${i}` })).status,
        (await emp.delete(`/dictionary-items/new-${i}`)).status,
      ]
      expect(got, keys.join()).toEqual(expected)
    }
  })

  it('accepts only printable identifiers of at most 64 characters, trimmed', async () => {
    const dealer = a.client
    // [identifier sent, stored identifier or null when refused]
    const cases: Array<[string, string | null]> = [
      ['\u0000', null],
      ['a\u0000b', null],
      ['../../x', null],
      ['<img src=x onerror=alert(1)>', null],
      ['x'.repeat(65), null],
      ['..', null],
      ['a\tb', null],
      ['a\u202eb', null], // reverses the text that follows
      ['a\u200bb', null], // zero width
      ['  trimmed-id\u3000', 'trimmed-id'],
      ['x'.repeat(64), 'x'.repeat(64)],
      ['渠道 A.1_b-2', '渠道 A.1_b-2'],
    ]
    for (const [sent, stored] of cases) {
      const res = await dealer.post('/dictionary-items', { id: sent, type: 'sale_cancel_reason', label: '标识测试' })
      if (stored === null) {
        expect(res.status, JSON.stringify(sent)).toBe(400)
        // NUL never reaches the rule: the pipeline refuses it in any body
        expect(res.body.message, JSON.stringify(sent)).toMatch(sent.includes('\u0000') ? /^请求内容含有无效字符$/ : /^标识/)
      } else {
        expect(res.status, JSON.stringify(sent)).toBe(200)
        expect(res.body.id).toBe(stored)
      }
    }
    const ids = (await dealer.get('/dictionary-items?type=sale_cancel_reason')).body.items.map((i: any) => i.id)
    expect(ids).toEqual(cases.flatMap(([, stored]) => (stored === null ? [] : [stored])))
  })
})

describe('dictionary table of an earlier version', () => {
  it('is rekeyed per type at start-up with every item kept', async () => {
    const old = await startService()
    try {
      const { client: op } = await signInOperator(old)
      const t = await registerTenant(old, op)
      await t.client.post('/dictionary-items', item('kept', 'guarantee', '包赔'))
      await old.stop()
      // the table as the earlier version left it: one identifier per tenant
      dbExec(
        old,
        `DROP TABLE dictionary_items; CREATE TABLE dictionary_items (tenant_id TEXT NOT NULL, id TEXT NOT NULL, type TEXT NOT NULL, label TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1, deleted INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, PRIMARY KEY (tenant_id, id)); CREATE INDEX dictionary_items_type ON dictionary_items (tenant_id, type); INSERT INTO dictionary_items VALUES ('${t.tenantId}', 'kept', 'guarantee', '包赔', 1, 0, '2026-01-01T00:00:00.000Z', '2026-01-01T00:00:00.000Z'), ('${t.tenantId}', 'gone', 'guarantee', '旧', 0, 1, '2026-01-02T00:00:00.000Z', '2026-01-02T00:00:00.000Z'); DELETE FROM schema_migrations WHERE id = 'organisation-0001-dictionary-key'`,
        { settle: false },
      )
      const again = await startService({
        dataDir: old.dataDir,
        database: old.database,
        adminUsername: old.adminUsername,
        adminPassword: old.adminPassword,
      })
      try {
        const dealer = await signIn(again, t.username, t.password)
        expect((await dealer.get(catalogueRead)).body.items.map((i: any) => [i.id, i.deleted])).toEqual([
          ['kept', false],
          ['gone', true],
        ])
        expect((await dealer.post('/dictionary-items', item('kept', 'account_tag'))).status).toBe(200)
        expect((await dealer.post('/dictionary-items', item('gone', 'guarantee'))).status).toBe(409)
      } finally {
        await again.cleanup()
      }
    } finally {
      await old.cleanup()
    }
  })
})
