import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { createDecipheriv, generateKeyPairSync, privateDecrypt, constants, webcrypto, type KeyObject } from 'node:crypto'
import type { AxiosAdapter } from 'axios'
import { encryptJweBody, parseJwePublicKeys, postEncrypted, type JwePublicKey } from './jwe'
import { setApiAdapter, setToastSink } from './client'

let privateKey: KeyObject
let jwk: JwePublicKey

beforeAll(() => {
  const pair = generateKeyPairSync('rsa', { modulusLength: 2048 })
  privateKey = pair.privateKey
  const exported = pair.publicKey.export({ format: 'jwk' }) as { n: string; e: string }
  jwk = { alg: 'RSA-OAEP-256', kty: 'RSA', use: 'enc', kid: 'k-2026', n: exported.n, e: exported.e }
})
afterEach(() => {
  setApiAdapter(null)
  setToastSink(null)
})

const b64u = (s: string) => Buffer.from(s, 'base64url')

/** Decrypts a compact JWE with the platform's own crypto library. */
function decrypt(token: string) {
  const parts = token.split('.')
  expect(parts).toHaveLength(5)
  for (const p of parts) expect(p).toMatch(/^[A-Za-z0-9_-]+$/)
  const [h, k, iv, ct, tag] = parts
  const cek = privateDecrypt({ key: privateKey, padding: constants.RSA_PKCS1_OAEP_PADDING, oaepHash: 'sha256' }, b64u(k))
  expect(cek).toHaveLength(32)
  expect(b64u(iv)).toHaveLength(12)
  expect(b64u(tag)).toHaveLength(16)
  const decipher = createDecipheriv('aes-256-gcm', cek, b64u(iv))
  decipher.setAAD(Buffer.from(h, 'ascii'))
  decipher.setAuthTag(b64u(tag))
  const plain = Buffer.concat([decipher.update(b64u(ct)), decipher.final()]).toString('utf8')
  return { headerText: b64u(h).toString('utf8'), body: JSON.parse(plain) }
}

const body = { username: '张三', password: 'pässwörd 1', rememberAccount: true }

describe('compact JWE', () => {
  it.each([
    ['WebCrypto', {}],
    ['the fallback cipher', { crypto: { getRandomValues: webcrypto.getRandomValues.bind(webcrypto) } as any }],
  ])('with %s decrypts to the body under a header in the fixed order', async (_name, options) => {
    const token = await encryptJweBody(body, jwk, { ...options, now: 1766000000 })
    const { headerText, body: plain } = decrypt(token)
    expect(plain).toEqual(body)
    const header = JSON.parse(headerText)
    expect(Object.keys(header)).toEqual(['alg', 'enc', 'kid', 'iat', 'jti'])
    expect(header).toMatchObject({ alg: 'RSA-OAEP-256', enc: 'A256GCM', kid: 'k-2026', iat: 1766000000 })
    expect(header.jti).toMatch(/^[0-9a-f]{32}$/)
    const again = await encryptJweBody(body, jwk, options)
    expect(again).not.toBe(token)
    expect(JSON.parse(decrypt(again).headerText).jti).not.toBe(header.jti)
  })

  it('refuses without a secure random source and for bodies without a JSON form', async () => {
    await expect(encryptJweBody(body, jwk, { crypto: undefined })).rejects.toThrow('当前浏览器不支持安全随机数，无法加密登录信息')
    await expect(encryptJweBody(undefined, jwk)).rejects.toThrow('JWE 请求数据无法序列化')
    const cyclic: any = {}
    cyclic.self = cyclic
    await expect(encryptJweBody(cyclic, jwk)).rejects.toThrow('JWE 请求数据无法序列化')
  })
})

describe('public key answer', () => {
  it.each([
    [null, 'JWE 公钥响应无效'],
    [[], 'JWE 公钥响应无效'],
    [{}, 'JWE 公钥响应无效'],
    [{ keys: {} }, 'JWE 公钥集合必须包含且仅包含一把公钥'],
    [{ keys: [] }, 'JWE 公钥集合必须包含且仅包含一把公钥'],
    [{ keys: ['x'] }, 'JWE 公钥集合必须包含且仅包含一把公钥'],
    [{ keys: [{ a: 1 }, { b: 2 }] }, 'JWE 公钥集合必须包含且仅包含一把公钥'],
    [{ keys: [{ alg: 'RSA-OAEP-256', kty: 'RSA', use: 'sig', kid: 'k', n: 'n', e: 'e' }] }, 'JWE 公钥字段无效'],
    [{ keys: [{ alg: 'RSA-OAEP-256', kty: 'RSA', use: 'enc', kid: '', n: 'n', e: 'e' }] }, 'JWE 公钥字段无效'],
    [{ keys: [{ alg: 'RSA-OAEP', kty: 'RSA', use: 'enc', kid: 'k', n: 'n', e: 'e' }] }, 'JWE 公钥字段无效'],
  ])('%j fails with %s', (answer, message) => {
    expect(() => parseJwePublicKeys(answer)).toThrow(message)
  })
})

describe('postEncrypted', () => {
  it('fetches the key for every call and keeps the caller headers beside the JOSE type', async () => {
    const calls: Array<{ method?: string; url?: string; headers: any; data: unknown }> = []
    const adapter: AxiosAdapter = async (config) => {
      calls.push({ method: config.method, url: config.url, headers: config.headers, data: config.data })
      const data = config.url === '/common/jwe/public_keys' ? JSON.stringify({ keys: [jwk] }) : '{"id":"a1"}'
      return { data, status: 200, statusText: '', headers: {}, config }
    }
    setApiAdapter(adapter)
    await postEncrypted('/game-accounts', body, { headers: { 'Idempotency-Key': 'key-1', 'Content-Type': 'text/plain' } })
    expect(await postEncrypted('/game-accounts', body)).toEqual({ id: 'a1' })
    expect(calls.map((c) => `${c.method} ${c.url}`)).toEqual([
      'get /common/jwe/public_keys',
      'post /game-accounts',
      'get /common/jwe/public_keys',
      'post /game-accounts',
    ])
    expect(calls[1].headers['Idempotency-Key']).toBe('key-1')
    expect(calls[1].headers['Content-Type']).toBe('application/jose')
    expect(decrypt(calls[1].data as string).body).toEqual(body)
  })

  it('sends nothing when the key answer is refused', async () => {
    const urls: string[] = []
    setToastSink(() => {})
    setApiAdapter(async (config) => {
      urls.push(config.url!)
      return { data: JSON.stringify({ keys: [jwk, jwk] }), status: 200, statusText: '', headers: {}, config }
    })
    await expect(postEncrypted('/auth/login', body)).rejects.toThrow('JWE 公钥集合必须包含且仅包含一把公钥')
    expect(urls).toEqual(['/common/jwe/public_keys'])
  })
})
