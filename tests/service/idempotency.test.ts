// Idempotency-Key handling of the framework, seen through the inventory's
// creation call: replay, a changed body under a used key, a key still in
// progress, and a key left in progress by an ended process.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { randomBytes, randomUUID } from 'node:crypto'
import { dbExec, registerTenant, signInOperator, startService, type Client, type Service } from './harness'

let svc: Service
let dealer: Client
let tenantId: string
let gameId: string

beforeAll(async () => {
  svc = await startService()
  const { client: operator } = await signInOperator(svc)
  const game = await operator.post('/games', {
    name: '幂等游戏',
    code: 'MDYX',
    vendor: '',
    enabled: true,
    iconUrl: '',
    coverUrl: '',
    fieldSettings: { password: { required: false, visible: true }, realNameStatus: { required: false, visible: true } },
  })
  expect(game.status).toBe(200)
  gameId = game.body.id
  const t = await registerTenant(svc, operator)
  dealer = t.client
  tenantId = t.tenantId
})
afterAll(async () => {
  await svc?.cleanup()
})

const values = (login: string) => ({ gameId, loginAccount: login })
const create = (body: object, key: string) => dealer.postEncrypted('/game-accounts', body, { 'Idempotency-Key': key })

describe('Idempotency-Key', () => {
  it('replays a success and refuses the key for another body', async () => {
    const key = randomUUID()
    const login = `idem${randomBytes(3).toString('hex')}`
    const first = await create(values(login), key)
    expect(first.status, first.text).toBe(200)
    const again = await create(values(login), key)
    expect(again.status).toBe(200)
    expect(again.body.id).toBe(first.body.id)
    expect(again.headers.get('idempotent-replayed')).toBe('true')
    const other = await create(values(`${login}x`), key)
    expect(other.status).toBe(422)
    expect(other.body.message).toBe('重复的请求标识，请刷新后重试')
  })

  it('answers 409 while the key is in progress and takes over an abandoned one', async () => {
    const userId = (await dealer.get('/auth/me')).body.userId
    const scope = `${tenantId}|${userId}`
    const running = randomUUID()
    const now = new Date().toISOString()
    dbExec(
      svc,
      `INSERT INTO idempotency (scope, key, fingerprint, state, status, response, created_at) VALUES ('${scope}', '${running}', 'f', 'in_progress', 0, '', '${now}')`,
      { settle: false },
    )
    const busy = await create(values(`busy${randomBytes(3).toString('hex')}`), running)
    expect(busy.status).toBe(409)
    expect(busy.body.message).toBe('请求正在处理中，请稍候')
    const abandoned = randomUUID()
    dbExec(
      svc,
      `INSERT INTO idempotency (scope, key, fingerprint, state, status, response, created_at) VALUES ('${scope}', '${abandoned}', 'f', 'in_progress', 0, '', '2020-01-01T00:00:00.000Z')`,
      { settle: false },
    )
    const taken = await create(values(`late${randomBytes(3).toString('hex')}`), abandoned)
    expect(taken.status, taken.text).toBe(200)
  })
})
