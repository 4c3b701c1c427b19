// Starts orv-service on a fresh SQLite data folder, seeds 100 games with 60
// attribute fields each (plus options on the choice fields), then measures the
// two catalogue reads with 16 concurrent connections (wrk). Target: p99 under 10 ms.
import { spawn } from 'node:child_process'
import { mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'
import { randomBytes } from 'node:crypto'
import { CompactEncrypt, importJWK } from 'jose'
import { measureGets } from '../support/wrk.mjs'

const root = resolve(import.meta.dirname, '..', '..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build', 'bin', 'orv-service')
const GAMES = 100
const FIELDS = 60
const CONNECTIONS = Number(process.env.BENCH_CONNECTIONS ?? 16)
const SECONDS = Number(process.env.BENCH_SECONDS ?? 5)

const port = await new Promise((ok) => {
  const s = createServer()
  s.listen(0, '127.0.0.1', () => {
    const p = s.address().port
    s.close(() => ok(p))
  })
})
const data = mkdtempSync(join(tmpdir(), 'orv-bench-catalog-'))
const admin = { username: 'operator', password: randomBytes(8).toString('hex') }
const child = spawn(bin, ['--listen', `127.0.0.1:${port}`, '--data', data, '--admin-username', admin.username, '--admin-password', admin.password, '--phone-listen', 'off'], {
  stdio: ['ignore', 'pipe', 'pipe'],
})
let log = ''
child.stdout.on('data', (d) => (log += d))
child.stderr.on('data', (d) => (log += d))
const base = `http://127.0.0.1:${port}/api/v1`

let cookie = ''
async function call(method, path, body, type = 'application/json') {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': type, ...(cookie ? { Cookie: cookie } : {}) },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  })
  const set = res.headers.getSetCookie()
  if (set.length) cookie = set.map((c) => c.split(';')[0]).join('; ')
  const text = await res.text()
  if (res.status >= 400) throw new Error(`${method} ${path}: ${res.status} ${text}`)
  return text ? JSON.parse(text) : undefined
}
async function encrypted(path, body) {
  const { keys } = await call('GET', '/common/jwe/public_keys')
  const key = await importJWK(keys[0], 'RSA-OAEP-256')
  const jwe = await new CompactEncrypt(new TextEncoder().encode(JSON.stringify(body)))
    .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A256GCM', kid: keys[0].kid, iat: Math.floor(Date.now() / 1000), jti: randomBytes(16).toString('hex') })
    .encrypt(key)
  return call('POST', path, jwe, 'application/jose')
}

function measure(label, paths) {
  return measureGets({ label, origin: base.replace(/\/api\/v1$/, ''), cookie, paths, connections: CONNECTIONS, seconds: SECONDS, targetMs: 10, folder: data })
}

try {
  for (let i = 0; i < 200 && !log.includes('listening on'); i++) await new Promise((r) => setTimeout(r, 50))
  await encrypted('/auth/login', { ...admin, rememberAccount: false, client: 'web' })
  await encrypted('/auth/change-initial-credentials', { username: 'benchOps', password: randomBytes(8).toString('hex') })

  console.log(`seeding ${GAMES} games × ${FIELDS} fields …`)
  const ids = []
  for (let g = 0; g < GAMES; g++) {
    const game = await call('POST', '/games', { name: `基准游戏${g}`, code: '', enabled: true, vendor: '厂商', iconUrl: '', coverUrl: '', fieldSettings: {} })
    await call('PATCH', `/games/${game.id}`, { accountTypes: [{ name: '安卓', code: '' }, { name: '苹果', code: '' }] })
    const group = await call('POST', `/games/${game.id}/attribute-groups`, { name: '基础', sortOrder: 0, enabled: true })
    for (let f = 0; f < FIELDS; f++) {
      const choice = f % 3 === 0
      const def = await call('POST', `/games/${game.id}/attribute-definitions`, {
        groupId: f % 2 ? group.id : '', code: `field_${f}`, label: `字段${f}`, controlType: choice ? 'select' : 'text',
        valueType: choice ? 'option' : 'string', rules: {}, sortOrder: f, enabled: true, requiredOnIntake: false,
        requiredOnListing: false, isPublic: false, filterable: choice,
      })
      if (choice)
        for (let o = 0; o < 4; o++)
          await call('POST', `/games/${game.id}/attribute-options`, { attributeId: def.id, code: `o${o}`, label: `选项${o}`, enabled: true, sortOrder: o })
    }
    ids.push(game.id)
  }
  // The identity call every catalogue load starts with, as a floor for the framework's own cost.
  await measure('GET /auth/me (reference)', ['/auth/me'])
  const p99Games = await measure('GET /games', ['/games'])
  const p99Form = await measure('GET /games/{id}/attribute-form', ids.map((id) => `/games/${id}/attribute-form`))
  process.exitCode = p99Games < 10 && p99Form < 10 ? 0 : 1
} finally {
  child.kill('SIGTERM')
  await new Promise((r) => child.once('exit', r))
  rmSync(data, { recursive: true, force: true })
}
