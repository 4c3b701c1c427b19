// Signs in to a running orv-service as the operator (changing the initial
// credentials first), prints the session cookie on the last line, and
// reports the sign-in latency (argon2id + RSA) over N sequential sign-ins.
// usage: node signin.mjs ORIGIN USERNAME PASSWORD [N]
import { CompactEncrypt, importJWK } from 'jose'
import { randomBytes } from 'node:crypto'

const [origin, username0, password0, n = '20'] = process.argv.slice(2)
const api = (p) => `${origin}/api/v1${p}`

async function jwe(body) {
  const keys = await (await fetch(api('/common/jwe/public_keys'))).json()
  const jwk = keys.keys[0]
  const key = await importJWK(jwk, 'RSA-OAEP-256')
  return new CompactEncrypt(new TextEncoder().encode(JSON.stringify(body)))
    .setProtectedHeader({ alg: 'RSA-OAEP-256', enc: 'A256GCM', kid: jwk.kid, iat: Math.floor(Date.now() / 1000), jti: randomBytes(16).toString('hex') })
    .encrypt(key)
}

async function login(username, password) {
  const token = await jwe({ username, password, rememberAccount: false, client: 'web' })
  const t0 = performance.now()
  const res = await fetch(api('/auth/login'), { method: 'POST', headers: { 'Content-Type': 'application/jose' }, body: token })
  const ms = performance.now() - t0
  if (res.status !== 204) throw new Error(`sign-in failed: ${res.status} ${await res.text()}`)
  const cookie = res.headers.getSetCookie()[0].split(';')[0]
  return { cookie, ms }
}

let { cookie } = await login(username0, password0)
const username = `bench${randomBytes(3).toString('hex')}`
const password = `Pw-${randomBytes(8).toString('hex')}`
const change = await fetch(api('/auth/change-initial-credentials'), {
  method: 'POST', headers: { 'Content-Type': 'application/jose', Cookie: cookie },
  body: await jwe({ username, password }),
})
if (change.status !== 204) throw new Error(`change-initial-credentials failed: ${change.status}`)

const times = []
for (let i = 0; i < Number(n); i++) {
  const r = await login(username, password)
  times.push(r.ms)
  cookie = r.cookie
}
times.sort((a, b) => a - b)
const p50 = times[Math.floor(times.length / 2)]
console.log(`sign-in p50 ${p50.toFixed(1)} ms (n=${times.length}, max ${times[times.length - 1].toFixed(1)} ms)`)
console.log(cookie)
