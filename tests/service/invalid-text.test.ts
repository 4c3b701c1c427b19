// Bytes that are not storable text never reach a handler: invalid UTF-8 (or NUL)
// in the query, the headers or a JSON body is refused with 400, and a path id no
// record can have answers 404 without a look-up. The same answers on both back-ends.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { registerTenant, signInOperator, startService, type Client, type Service } from './harness'
import { rawRequest } from './raw-http'

let svc: Service
let dealer: Client

beforeAll(async () => {
  svc = await startService()
  const { client: operator } = await signInOperator(svc)
  dealer = (await registerTenant(svc, operator)).client
})
afterAll(async () => {
  await svc?.cleanup()
})

const bad = '%ff%fe'
// Every filter of the inventory list that is compared with stored text.
const accountFilters = [
  'q',
  'gameId',
  'accountType',
  'serverId',
  'vendor',
  'accountStatus',
  'realNameStatus',
  'createdBy',
  'recoveryStatus',
  'recoverySettleStatus',
  'recoveryEmployeeId',
  'recoveryChannelId',
  'tagId',
  'distributionTagId',
  'listingChannelId',
  'channelState',
  'codes',
  'reviewResult',
  'dataSource',
  'status',
]
const long = 'x'.repeat(129)

type Case = [what: string, method: string, target: string, status: number, code: string]
const cases: Case[] = [
  ...accountFilters.map((f): Case => [`account filter ${f}`, 'GET', `/game-accounts?${f}=${bad}`, 400, 'INVALID_QUERY']),
  ['a filter name', 'GET', `/game-accounts?${bad}=1`, 400, 'INVALID_QUERY'],
  ['an overlong NUL', 'GET', '/departments?q=%c0%80', 400, 'INVALID_QUERY'],
  ['a surrogate', 'GET', '/employees?q=%ed%a0%80', 400, 'INVALID_QUERY'],
  ['NUL', 'GET', '/dictionary-items?type=a%00b', 400, 'INVALID_QUERY'],
  ['a truncated character', 'GET', '/game-servers?gameId=%e5%ae', 400, 'INVALID_QUERY'],
  ['the list of games', 'GET', `/games?q=${bad}`, 400, 'INVALID_QUERY'],
  ...(
    [
      ['GET', '/game-accounts/{}'],
      ['PATCH', '/departments/{}'],
      ['DELETE', '/departments/{}'],
      ['PATCH', '/dictionary-items/{}'],
      ['DELETE', '/dictionary-items/{}'],
      ['PATCH', '/employees/{}'],
      ['GET', '/games/{}/attribute-form'],
      ['PATCH', '/games/{}'],
      ['DELETE', '/game-servers/{}'],
      ['GET', '/game-accounts/{}/public-product'],
      ['GET', '/game-accounts/a1/screenshots/{}'],
      ['PATCH', '/games/g1/attribute-options/{}'],
    ] as const
  ).flatMap(([method, pattern]): Case[] => [
    [`id ${bad}`, method, pattern.replace('{}', '%ff'), 404, 'NOT_FOUND'],
    ['id over 128 bytes', method, pattern.replace('{}', long), 404, 'NOT_FOUND'],
  ]),
  ['id with NUL', 'GET', '/game-accounts/a%00b', 404, 'NOT_FOUND'],
  ['id with a line break', 'DELETE', '/dictionary-items/a%0ab', 404, 'NOT_FOUND'],
  ['id as an overlong slash', 'GET', '/game-accounts/%c0%af', 404, 'NOT_FOUND'],
]

describe('text the databases cannot store', () => {
  it.each(cases)('%s: %s %s answers %i %s', async (_, method, target, status, code) => {
    const headers = { Cookie: dealer.cookieHeader(), 'Content-Type': 'application/json', Origin: svc.origin }
    const res = await rawRequest(svc.port, method, `/api/v1${target}`, headers, method === 'GET' || method === 'DELETE' ? '' : '{}')
    expect(res.status).toBe(status)
    expect(res.body).toMatchObject({ code, message: expect.stringMatching(/[\u4e00-\u9fff]/) })
  })

  it('refuses an impossible id before reading the session', async () => {
    const res = await rawRequest(svc.port, 'GET', '/api/v1/game-accounts/%ff')
    expect(res.status).toBe(404)
  })

  it('refuses invalid UTF-8 and non-ASCII idempotency keys in headers, NUL in bodies', async () => {
    const cookie = dealer.cookieHeader()
    const post = async (headers: Record<string, string | Buffer>) =>
      rawRequest(
        svc.port,
        'POST',
        '/api/v1/game-accounts',
        { Cookie: cookie, 'Content-Type': 'application/jose', ...headers },
        await dealer.jwe({ gameId: 'g1' }),
      )
    const table: [Record<string, string | Buffer>, number, string][] = [
      [{ 'Idempotency-Key': Buffer.from([0xff, 0xfe, 0x41]) }, 400, 'INVALID_HEADER'],
      [{ 'Idempotency-Key': Buffer.from('键-1') }, 400, 'INVALID_IDEMPOTENCY_KEY'],
      [{ 'Idempotency-Key': 'a b' }, 400, 'INVALID_IDEMPOTENCY_KEY'],
      [{ 'User-Agent': Buffer.from([0x41, 0xc3]) }, 400, 'INVALID_HEADER'],
    ]
    for (const [headers, status, code] of table) {
      const res = await post(headers)
      expect(res.status, JSON.stringify(headers)).toBe(status)
      expect(res.body.code).toBe(code)
    }
    // A header the service does not read is not judged.
    const foreign = await rawRequest(svc.port, 'GET', '/api/v1/departments', { Cookie: cookie, 'X-Proxy-Note': Buffer.from([0xff]) })
    expect(foreign.status).toBe(200)
    const nul = await rawRequest(
      svc.port,
      'POST',
      '/api/v1/departments',
      { Cookie: cookie, 'Content-Type': 'application/json' },
      JSON.stringify({ name: 'a\u0000b', parentId: '', enabled: true }),
    )
    expect(nul.status).toBe(400)
    expect(nul.body.code).toBe('INVALID_TEXT')
    expect((await dealer.get('/departments')).body.items).toEqual([])
  })

  it('stores a long Chinese User-Agent of a sign-in cut at a whole character', async () => {
    const jwe = await dealer.jwe({ username: svc.adminUsername, password: svc.adminPassword, rememberAccount: false, client: 'web' })
    const res = await rawRequest(
      svc.port,
      'POST',
      '/api/v1/auth/login',
      { 'Content-Type': 'application/jose', 'User-Agent': Buffer.from(`a${'浏览器'.repeat(40)}`) },
      jwe,
    )
    expect(res.status).toBe(204)
  })
})
