// Every route of the service, as the route table lists it, is sent malformed
// input as a signed-in tenant administrator and as the platform operator: a
// 60,000-character keyword, bytes that are not UTF-8 in path segments and query
// values, unknown fields, numbers out of range, wrong types, control characters,
// "../../x" and markup in ids. Whatever the answer, it is never a 5xx.
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { CompactEncrypt, importJWK, type JWK } from 'jose'
import { afterAll, beforeAll, expect, it } from 'vitest'
import { backendName, registerTenant, serviceBin, signIn, signInOperator, startService, type Client, type Service } from './harness'
import { PNG } from './pictures'
import { rawRequest } from './raw-http'

interface Route {
  method: string
  pattern: string
  flags: string[]
}

let svc: Service
const routes: Route[] = JSON.parse(execFileSync(serviceBin, ['--routes'], { encoding: 'utf8' }))
const who: Record<string, { client: Client; username: string; password: string }> = {}

// Records the path ids point at, so that handlers get past their look-ups: by route prefix and parameter.
const real: Record<string, string> = {}

async function ok(res: Promise<{ status: number; body: any; text: string }>) {
  const r = await res
  if (r.status >= 300) throw new Error(`fixture: ${r.status} ${r.text}`)
  return r.body
}

beforeAll(async () => {
  svc = await startService()
  who.operator = await signInOperator(svc)
  who.tenantAdmin = await registerTenant(svc, who.operator.client)
  const op = who.operator.client
  const dealer = who.tenantAdmin.client
  const game = await ok(
    op.post('/games', { name: '扫描游戏', code: 'SMYX', vendor: '厂商', enabled: true, iconUrl: '', coverUrl: '', fieldSettings: {} }),
  )
  await ok(op.patch(`/games/${game.id}`, { accountTypes: [{ code: 'AND', name: '安卓', enabled: true, sortOrder: 0 }] }))
  real['/games/{id}'] = real['/games/{gameId}'] = game.id
  real['/game-servers/{id}'] = (
    await ok(op.post('/game-servers', { gameId: game.id, parentId: '', name: '一服', code: '', enabled: true, selectable: true }))
  ).id
  const base = `/games/${game.id}`
  real['/attribute-groups/{id}'] = (await ok(op.post(`${base}/attribute-groups`, { name: '基础', sortOrder: 1, enabled: true }))).id
  const def = await ok(
    op.post(`${base}/attribute-definitions`, {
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
      isPublic: true,
      filterable: true,
    }),
  )
  real['/attribute-definitions/{id}'] = def.id
  real['/attribute-options/{id}'] = (
    await ok(
      op.post(`${base}/attribute-options`, { attributeId: def.id, code: 'gold', label: '黄金', category: '', enabled: true, sortOrder: 0 }),
    )
  ).id
  const dept = await ok(dealer.post('/departments', { name: '扫描部', parentId: '', enabled: true }))
  real['/departments/{id}'] = dept.id
  real['/employees/{id}'] = (
    await ok(
      dealer.postEncrypted('/employees', {
        name: '员工',
        enabled: true,
        departmentId: dept.id,
        username: `emp${Date.now()}`,
        password: 'Pw-sweep-123456',
        roles: [],
      }),
    )
  ).id
  real['/dictionary-items/{id}'] = (
    await ok(dealer.post('/dictionary-items', { id: 'tag-sweep', type: 'account_tag', label: '标签', enabled: true }))
  ).id
  const account = await ok(
    dealer.postEncrypted(
      '/game-accounts',
      {
        gameId: game.id,
        accountType: 'AND',
        serverId: real['/game-servers/{id}'],
        loginAccount: 'qq-sweep-1',
        password: 'secret-pass',
        realNameStatus: '可二次',
        gameAttributes: {},
      },
      { 'Idempotency-Key': 'sweep-fixture-1' },
    ),
  )
  real['/game-accounts/{id}'] = account.id
  real['/screenshots/{screenshotId}'] = (
    await ok(
      dealer.post(`/game-accounts/${account.id}/screenshots`, {
        data: PNG.toString('base64'),
        mimeType: 'image/png',
        purpose: 'product_detail',
      }),
    )
  ).id
})

// The pattern with real ids (DELETE routes get ids of nothing, so that the records stay for the rest).
function filled(route: Route): string {
  const segs = route.pattern.split('/')
  return segs
    .map((seg, i) => {
      if (!seg.startsWith('{')) return seg
      const key = `/${segs[i - 1]}/${seg}`
      return route.method !== 'DELETE' && real[key] ? real[key] : 'x1'
    })
    .join('/')
}
afterAll(async () => {
  await svc?.cleanup()
})

const markup = '<img src=x onerror=alert(1)>'
const enc = encodeURIComponent
// Path segment values (already in wire form).
const segments = ['%ff%fe', '%c0%80', '%00', '%0a%0d%1b', enc('../../x'), '..%2f..%2fx', enc(markup), 'x'.repeat(300), '%e5%ae']
// Query keys the areas read, the inventory filters among them.
const keys = [
  'q',
  'keyword',
  'name',
  'type',
  'id',
  'gameId',
  'serverId',
  'parentId',
  'departmentId',
  'roleId',
  'status',
  'enabled',
  'page',
  'pageSize',
  'sortBy',
  'sortOrder',
  'view',
  'purpose',
  'accountType',
  'vendor',
  'accountStatus',
  'realNameStatus',
  'createdBy',
  'createdFrom',
  'createdTo',
  'minPrice',
  'maxPrice',
  'recoveryStatus',
  'recoverySettleStatus',
  'recoveryEmployeeId',
  'recoveryChannelId',
  'tagId',
  'distributionTagId',
  'listingChannelId',
  'channelState',
  'codes',
  'codeChannel',
  'reviewResult',
  'dataSource',
  'statuses',
  'hasPhone',
]
const everyKey = (value: string) => keys.map((k) => `${k}=${value}`).join('&')
const queries = [
  `q=${'a'.repeat(60_000)}`,
  `q=${'%25_'.repeat(20_000)}`,
  ...keys.map((k) => `${k}=%ff%fe`),
  everyKey(enc(markup)),
  everyKey(enc('../../x')),
  everyKey('%01%1f%7f'),
  everyKey('-1'),
  everyKey('1e400'),
  everyKey(enc('[]')),
  'page=0&pageSize=100000000000000000000',
  'sortBy=id;DROP TABLE users&sortOrder=sideways',
]
const ids = ['\u0000', '\u0001\u001f', '../../x', markup, 'x'.repeat(300)]
const bodies: string[] = [
  '{"zzUnknownField":1}',
  '{"a":1e400}',
  '{"price":-1e400}',
  '[]',
  '"x"',
  'null',
  '{}',
  '{"a":',
  '{"\\u0000":1}',
  JSON.stringify({
    id: [],
    name: 123,
    enabled: 'yes',
    gameId: {},
    parentId: 5,
    sortOrder: 'x',
    type: 1,
    code: [],
    price: true,
    password: 1,
    username: [],
    roles: 'admin',
    items: {},
    version: 'one',
    values: 7,
    avatar: 1,
  }),
  ...ids.map((v) => JSON.stringify({ id: v, name: v, code: v, type: v, gameId: v, parentId: v, value: v, label: v })),
  JSON.stringify({ avatar: 'javascript:x', name: 'n', username: 'u', password: 'p' }),
  JSON.stringify({ name: 'n'.repeat(70_000) }),
]

// The body text as a JWE under the service's key, byte for byte (malformed JSON included).
let publicKey: { jwk: JWK; key: Awaited<ReturnType<typeof importJWK>> } | undefined
async function jweOf(text: string): Promise<string> {
  if (!publicKey) {
    const jwk = (await svc.client().get('/common/jwe/public_keys')).body.keys[0] as JWK
    publicKey = { jwk, key: await importJWK(jwk, 'RSA-OAEP-256') }
  }
  return new CompactEncrypt(new TextEncoder().encode(text))
    .setProtectedHeader({
      alg: 'RSA-OAEP-256',
      enc: 'A256GCM',
      kid: publicKey.jwk.kid,
      iat: Math.floor(Date.now() / 1000),
      jti: randomBytes(16).toString('hex'),
    })
    .encrypt(publicKey.key)
}

// The path with real ids, then with each parameter in turn malformed.
function paths(route: Route): string[] {
  const plain = filled(route).split('/')
  const params = route.pattern.split('/').flatMap((seg, i) => (seg.startsWith('{') ? [i] : []))
  const out = [plain.join('/')]
  for (const i of params) for (const seg of segments) out.push(plain.map((p, j) => (j === i ? seg : p)).join('/'))
  return out
}

it('no route answers malformed input with a 5xx', async () => {
  const failures: string[] = []
  const statuses = new Map<number, number>()
  let sent = 0
  let resignIns = 0
  for (const [name, id] of Object.entries(who)) {
    let cookie = id.client.cookieHeader()
    const jobs: (() => Promise<void>)[] = []
    for (const route of routes) {
      if (route.pattern === '/auth/logout') continue // ends the session the sweep runs in
      const write = ['POST', 'PUT', 'PATCH'].includes(route.method)
      const encrypted = route.flags.includes('encrypted')
      const send = async (target: string, body?: string, extra: Record<string, string | Buffer> = {}) => {
        const headers: Record<string, string | Buffer> = { Cookie: cookie, Origin: svc.origin, ...extra }
        let payload: string | undefined = body
        if (body !== undefined) {
          headers['Content-Type'] = encrypted ? 'application/jose' : 'application/json'
          // Encrypted routes get the same text as a real JWE, so that its content is what is judged.
          if (encrypted) payload = await jweOf(body)
        }
        const at = `${route.method} /api/v1${target.slice(0, 120)}`
        let res = await rawRequest(svc.port, route.method, `/api/v1${target}`, headers, payload ?? '')
        sent++
        if (res.status === 401 && !route.flags.includes('public')) {
          // A route that ended the session (e.g. a credentials change): sign in again and go on.
          resignIns++
          const again = await signIn(svc, id.username, id.password).catch(() => null)
          if (again) {
            id.client = again
            cookie = again.cookieHeader()
          }
        }
        statuses.set(res.status, (statuses.get(res.status) ?? 0) + 1)
        if (res.status >= 500 || res.status === 0)
          failures.push(`${name} ${at} ${body?.slice(0, 80) ?? ''} -> ${res.status} ${res.text.slice(0, 160)}`)
      }
      for (const p of paths(route)) jobs.push(() => send(p, write ? '{}' : undefined))
      const plain = filled(route)
      for (const q of queries) jobs.push(() => send(`${plain}?${q}`, write ? '{}' : undefined))
      if (write || route.method === 'DELETE') for (const b of bodies) jobs.push(() => send(plain, b))
      if (route.flags.includes('idempotent'))
        for (const key of [Buffer.from([0xff, 0xfe]), Buffer.from('键'), Buffer.from('x'.repeat(200))])
          jobs.push(() => send(plain, '{}', { 'Idempotency-Key': key }))
    }
    let next = 0
    await Promise.all(
      Array.from({ length: 6 }, async () => {
        while (next < jobs.length) await jobs[next++]()
      }),
    )
  }
  const summary = [...statuses]
    .sort(([a], [b]) => a - b)
    .map(([s, n]) => `${s}×${n}`)
    .join(' ')
  console.log(
    `sweep (${backendName}): ${sent} malformed requests to ${routes.length} routes; answers ${summary}; ` +
      `signed in again ${resignIns} times; 5xx: ${failures.length}`,
  )
  expect(failures).toEqual([])
}, 600_000)
