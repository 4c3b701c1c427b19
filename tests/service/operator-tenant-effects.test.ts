// What deleting a tenant does to its background work: queued platform items end "已取消" with
// "租户已删除" in the transaction of the deletion, and nothing of another tenant moves.
import { afterAll, beforeAll, expect, it } from 'vitest'
import { act, account, listing, sql, startWorld, type World } from './trading-fixture'

let w: World

beforeAll(async () => {
  w = await startWorld()
})

afterAll(async () => {
  await w?.svc.cleanup()
})

it("cancels the deleted tenant's queued items and leaves other tenants' alone", async () => {
  const queued = (accountId: string) =>
    sql(w.svc, `SELECT status || '|' || message FROM platform_task_items WHERE account_id = '${accountId}'`)
  const own = account(w, { status: '已上架' })
  listing(w, own.id, w.stores.a)
  expect((await act(w.dealer, own.id, 'void', { reason: '作废' })).status).toBeLessThan(300)
  const foreign = account(w, { status: '已上架', tenantId: w.other.tenantId })
  listing(w, foreign.id, w.otherStore, { tenantId: w.other.tenantId })
  expect((await act(w.other.client, foreign.id, 'void', { reason: '作废' })).status).toBeLessThan(300)
  expect(queued(own.id)).toMatch(/^排队/)
  expect(queued(foreign.id)).toMatch(/^排队/)

  const tenant = ((await w.operator.get('/saas/tenants')).body.items as any[]).find((t) => t.id === w.tenantId)
  const password = w.svc.adminPassword
  const res = await w.operator.postEncrypted(`/saas/tenants/${w.tenantId}/delete`, { confirmName: tenant.name, password })
  expect(res.status, res.text).toBe(204)
  expect(queued(own.id)).toBe('已取消|租户已删除')
  expect(queued(foreign.id)).toMatch(/^排队/)
})
