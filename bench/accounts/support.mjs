// What the inventory benchmarks share: a signed-in HTTP session against the service (cookies,
// JWE bodies) and raw SQL on the benchmark's database (psql or sqlite3 on the data folder).
import { execFileSync } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { join } from 'node:path'
import { CompactEncrypt, importJWK } from 'jose'

async function fetchRetry(url, init) {
  try {
    return await fetch(url, init)
  } catch {
    return fetch(url, init)
  }
}

export class Session {
  cookie = ''
  constructor(base) {
    this.base = base
  }
  async call(method, path, body, headers = {}) {
    const type = typeof body === 'string' ? 'application/jose' : 'application/json'
    const res = await fetchRetry(this.base + path, {
      method,
      headers: { 'Content-Type': type, ...headers, ...(this.cookie ? { Cookie: this.cookie } : {}) },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    })
    const set = res.headers.getSetCookie()
    if (set.length) this.cookie = set.map((c) => c.split(';')[0]).join('; ')
    const text = await res.text()
    if (res.status >= 400) throw new Error(`${method} ${path}: ${res.status} ${text}`)
    return text ? JSON.parse(text) : undefined
  }
  async jwe(body) {
    const { keys } = await this.call('GET', '/common/jwe/public_keys')
    const key = await importJWK(keys[0], 'RSA-OAEP-256')
    return new CompactEncrypt(new TextEncoder().encode(JSON.stringify(body)))
      .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A256GCM', kid: keys[0].kid, iat: Math.floor(Date.now() / 1000), jti: randomBytes(16).toString('hex') })
      .encrypt(key)
  }
  async encrypted(path, body, headers = {}) {
    return this.call('POST', path, await this.jwe(body), headers)
  }
}

/** Runs an SQL script on PostgreSQL (`database` given) or on the data folder's SQLite file. */
export function sqlRunner(database, data) {
  return (script) => {
    if (database) execFileSync('psql', [database, '-v', 'ON_ERROR_STOP=1', '-q'], { input: script, stdio: ['pipe', 'pipe', 'inherit'] })
    else execFileSync('sqlite3', [join(data, 'orv.db')], { input: script, stdio: ['pipe', 'pipe', 'inherit'] })
  }
}
