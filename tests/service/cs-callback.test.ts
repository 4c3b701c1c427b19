// The customer-service push against a receiver written for the test: status
// changes made through the account actions arrive signed, once, in order per
// account; failures are retried on the schedule and never followed elsewhere;
// a closed system, an empty address or a rolled-back action sends nothing.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { act, account, sql, startWorld, type World } from './trading-fixture'
import { startReceiver, verify, type Receiver } from './support/cs-receiver'

let w: World
let rx: Receiver
let tenantName: string

process.env.ORV_CS_CALLBACK_BACKOFF = '1,1,1'
process.env.ORV_CS_CALLBACK_TIMEOUT_SECONDS = '1'

async function until(done: () => boolean, what: string, ms = 20000) {
  const end = Date.now() + ms
  while (!done()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 100))
  }
}

const stateOf = (eventId: string) => sql(w.svc, `SELECT state FROM cs_callback_events WHERE id = '${eventId}'`)
const setSystem = (open: boolean) =>
  w.operator.patchEncrypted(`/saas/tenants/${w.tenantId}`, { name: tenantName, enabled: true, customerService: open })

async function configure(url: string, regenerateSecret = false) {
  const res = await w.operator.put('/saas/cs-callback', { url, regenerateSecret })
  expect(res.status, res.text).toBe(200)
  rx.secret = res.body.secret
}

async function markProblem() {
  const a = account(w)
  const res = await act(w.dealer, a.id, 'mark-problem', { reason: '找回风险' })
  expect(res.status, res.text).toBeLessThan(300)
  return a
}

beforeAll(async () => {
  rx = await startReceiver()
  w = await startWorld()
  tenantName = ((await w.operator.get('/saas/tenants')).body.items as any[]).find((t) => t.id === w.tenantId).name
  await configure(rx.url)
  expect((await setSystem(true)).status).toBe(200)
})

afterAll(async () => {
  await w?.svc.cleanup()
  await rx?.close()
  delete process.env.ORV_CS_CALLBACK_BACKOFF
  delete process.env.ORV_CS_CALLBACK_TIMEOUT_SECONDS
})

describe('delivery', () => {
  it('sends one signed POST per status change, with the record and nothing secret', async () => {
    const start = rx.received.length
    const a = await markProblem()
    await until(() => rx.received.length > start, 'the push')
    await new Promise((r) => setTimeout(r, 1500))
    const got = rx.received.slice(start)
    expect(got).toHaveLength(1)
    const [p] = got
    expect(p.verified).toBe(true)
    expect(p.headers['content-type']).toBe('application/json; charset=utf-8')
    expect(p.headers['user-agent']).toMatch(/^orv-service\//)
    expect(p.body).toMatchObject({
      event: 'account.status_changed',
      tenant: { id: w.tenantId },
      account: {
        id: a.id,
        number: a.number,
        gameId: w.gameId,
        accountStatus: '问题号',
        previousAccountStatus: '正常',
        status: '待上架',
        previousStatus: '待上架',
      },
    })
    expect(p.body.tenant.bindingCode).toMatch(/^[0-9A-Z]{12}$/)
    expect(p.body.occurredAt).toMatch(/Z$/)
    expect(Object.keys(p.body.account).sort()).toEqual(
      ['accountStatus', 'dataSource', 'gameId', 'gameName', 'id', 'number', 'previousAccountStatus', 'previousStatus', 'status'].sort(),
    )
    expect(p.raw).not.toMatch(/login|password|cost/i)
    expect(stateOf(p.eventId)).toBe('delivered')
    expect(w.svc.output()).not.toContain('receiver answer')
  })

  it('sends nothing for a refused action, a closed system or an empty address', async () => {
    const start = rx.received.length
    const problem = account(w, { accountStatus: '问题号' })
    expect((await act(w.dealer, problem.id, 'mark-problem', { reason: 'r' })).status).toBe(409)
    await setSystem(false)
    await markProblem()
    await setSystem(true)
    await configure('')
    await markProblem()
    await configure(rx.url)
    await new Promise((r) => setTimeout(r, 2000))
    expect(rx.received.length).toBe(start)
    expect(sql(w.svc, `SELECT COUNT(*) FROM cs_callback_events WHERE state = 'pending'`)).toBe('0')
  })

  it('retries failures on the schedule and never follows a redirect', async () => {
    const other = await startReceiver()
    rx.script.push({ status: 503 }, { status: 302, location: other.url })
    const start = rx.received.length
    await markProblem()
    await until(() => rx.received.length >= start + 3, 'three attempts')
    const tries = rx.received.slice(start)
    expect(tries.map((t) => t.answered)).toEqual([503, 302, 204])
    expect(new Set(tries.map((t) => t.eventId)).size).toBe(1)
    expect(tries.every((t) => t.verified)).toBe(true)
    await until(() => stateOf(tries[0].eventId) === 'delivered', 'delivered')
    expect(other.received).toHaveLength(0)
    await other.close()
  })

  it('signs each attempt with the secret current at that moment', async () => {
    rx.script.push({ status: 503 })
    const start = rx.received.length
    await markProblem()
    await until(() => rx.received.length > start, 'the first attempt')
    const old = rx.secret
    await configure(rx.url, true)
    await until(() => rx.received.length > start + 1, 'the retry')
    const retry = rx.received[start + 1]
    expect(retry.verified).toBe(true)
    const ts = String(retry.headers['x-orv-timestamp'])
    expect(verify(old, ts, retry.raw, String(retry.headers['x-orv-signature']))).toBe(false)
  })

  it("keeps the order of one account's changes while the first is refused", async () => {
    rx.script.push({ status: 503 })
    const start = rx.received.length
    const a = await markProblem()
    expect((await act(w.dealer, a.id, 'restore', { reason: '已核实' })).status).toBeLessThan(300)
    await until(() => rx.received.filter((r, i) => i >= start && r.answered === 204).length >= 2, 'both changes')
    const delivered = rx.received.slice(start).filter((r) => r.answered === 204)
    expect(delivered.map((r) => r.body.account.accountStatus)).toEqual(['问题号', '正常'])
  })

  it('sends a slow answer again with the same event id, which the receiver knows', async () => {
    rx.script.push({ status: 204, delayMs: 2500 })
    const start = rx.received.length
    await markProblem()
    await until(() => rx.received.length >= start + 2, 'the repeat')
    const [first, second] = rx.received.slice(start)
    expect(second.eventId).toBe(first.eventId)
    expect(second.repeat).toBe(true)
    expect(second.verified).toBe(true)
  })

  it('abandons after the schedule and drops pending events when the system closes', async () => {
    rx.script.push({ status: 500 }, { status: 500 }, { status: 500 }, { status: 500 })
    const start = rx.received.length
    await markProblem()
    await until(() => rx.received.length >= start + 4, 'four attempts')
    const id = rx.received[start].eventId
    await until(() => stateOf(id) === 'abandoned', 'abandoned')
    await new Promise((r) => setTimeout(r, 1500))
    expect(rx.received.length).toBe(start + 4)
    expect(sql(w.svc, `SELECT last_error FROM cs_callback_events WHERE id = '${id}'`)).toBe('HTTP 500')

    rx.script.push({ status: 503 })
    const before = rx.received.length
    await markProblem()
    await until(() => rx.received.length > before, 'the first attempt')
    const pending = rx.received[before].eventId
    await setSystem(false)
    expect(stateOf(pending)).toBe('dropped')
    await new Promise((r) => setTimeout(r, 1500))
    expect(rx.received.length).toBe(before + 1)
    await setSystem(true)
  })
})
