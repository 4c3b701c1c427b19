// Request bodies that carry credentials travel as compact JWE
// (RSA-OAEP-256 key wrapping, A256GCM content encryption).
import { apiClient, type ApiRequestOptions } from './client'

export interface JwePublicKey {
  alg: 'RSA-OAEP-256'
  kty: 'RSA'
  use: 'enc'
  kid: string
  n: string
  e: string
}

export interface JweProtectedHeader {
  alg: 'RSA-OAEP-256'
  enc: 'A256GCM'
  kid: string
  iat: number
  jti: string
}

export const JWE_ERRORS = {
  invalidAnswer: 'JWE 公钥响应无效',
  keyCount: 'JWE 公钥集合必须包含且仅包含一把公钥',
  invalidField: 'JWE 公钥字段无效',
  notSerializable: 'JWE 请求数据无法序列化',
  noRandom: '当前浏览器不支持安全随机数，无法加密登录信息',
  cipherFailed: '登录信息加密失败',
} as const

export function getJwePublicKeysApi(): Promise<unknown> {
  return apiClient.get('/common/jwe/public_keys')
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Checks the public-key answer and returns its one key. */
export function parseJwePublicKeys(answer: unknown): JwePublicKey {
  if (!isObject(answer) || !('keys' in answer)) throw new Error(JWE_ERRORS.invalidAnswer)
  const keys = answer.keys
  if (!Array.isArray(keys) || keys.length !== 1 || !isObject(keys[0])) throw new Error(JWE_ERRORS.keyCount)
  const key = keys[0]
  const nonEmpty = (v: unknown) => typeof v === 'string' && v.length > 0
  if (key.alg !== 'RSA-OAEP-256' || key.kty !== 'RSA' || key.use !== 'enc' || !nonEmpty(key.kid) || !nonEmpty(key.n) || !nonEmpty(key.e)) {
    throw new Error(JWE_ERRORS.invalidField)
  }
  return { alg: 'RSA-OAEP-256', kty: 'RSA', use: 'enc', kid: key.kid as string, n: key.n as string, e: key.e as string }
}

function serializeBody(body: unknown): string {
  let text: string | undefined
  try {
    text = JSON.stringify(body)
  } catch {
    throw new Error(JWE_ERRORS.notSerializable)
  }
  if (typeof text !== 'string') throw new Error(JWE_ERRORS.notSerializable)
  return text
}

type CryptoLike = Pick<Crypto, 'getRandomValues'> & { subtle?: SubtleCrypto }

function secureRandom(crypto: CryptoLike | undefined, length: number): Uint8Array {
  if (!crypto || typeof crypto.getRandomValues !== 'function') throw new Error(JWE_ERRORS.noRandom)
  const bytes = new Uint8Array(length)
  crypto.getRandomValues(bytes)
  return bytes
}

function hex(bytes: Uint8Array): string {
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export function base64url(bytes: Uint8Array): string {
  let binary = ''
  for (const b of bytes) binary += String.fromCharCode(b)
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '')
}

function base64urlToBytes(text: string): Uint8Array {
  const b64 = text.replace(/-/g, '+').replace(/_/g, '/')
  const binary = atob(b64 + '='.repeat((4 - (b64.length % 4)) % 4))
  const out = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i)
  return out
}

export interface EncryptOptions {
  /** The platform's crypto object; defaults to globalThis.crypto. */
  crypto?: CryptoLike
  /** Seconds since 1970; defaults to the clock. */
  now?: number
}

function buildHeader(key: JwePublicKey, crypto: CryptoLike | undefined, now?: number): JweProtectedHeader {
  return {
    alg: key.alg,
    enc: 'A256GCM',
    kid: key.kid,
    iat: Math.floor(now ?? Date.now() / 1000),
    jti: hex(secureRandom(crypto, 16)),
  }
}

async function encryptWithWebCrypto(plaintext: Uint8Array, key: JwePublicKey, header: JweProtectedHeader): Promise<string> {
  // Loaded with the first encrypted request, so pages without one (the sign-in form before
  // it is sent) do not carry it.
  const { CompactEncrypt, importJWK } = await import('jose')
  const publicKey = await importJWK({ kty: 'RSA', n: key.n, e: key.e, alg: 'RSA-OAEP-256' }, 'RSA-OAEP-256')
  return new CompactEncrypt(plaintext).setProtectedHeader({ ...header }).encrypt(publicKey)
}

async function encryptWithFallback(
  plaintext: Uint8Array,
  key: JwePublicKey,
  header: JweProtectedHeader,
  crypto: CryptoLike | undefined,
): Promise<string> {
  const forgeModule: any = await import('node-forge')
  const forge = forgeModule.default ?? forgeModule
  const toBinary = (bytes: Uint8Array) => {
    let s = ''
    for (const b of bytes) s += String.fromCharCode(b)
    return s
  }
  const fromBinary = (s: string) => {
    const out = new Uint8Array(s.length)
    for (let i = 0; i < s.length; i += 1) out[i] = s.charCodeAt(i) & 0xff
    return out
  }
  const encodedHeader = base64url(new TextEncoder().encode(JSON.stringify(header)))
  const cek = secureRandom(crypto, 32)
  const iv = secureRandom(crypto, 12)
  let encryptedKey: string
  try {
    const n = new forge.jsbn.BigInteger(hex(base64urlToBytes(key.n)), 16)
    const e = new forge.jsbn.BigInteger(hex(base64urlToBytes(key.e)), 16)
    const rsa = forge.pki.setRsaPublicKey(n, e)
    encryptedKey = rsa.encrypt(toBinary(cek), 'RSA-OAEP', {
      md: forge.md.sha256.create(),
      mgf1: { md: forge.md.sha256.create() },
    })
  } catch {
    throw new Error(JWE_ERRORS.cipherFailed)
  }
  const cipher = forge.cipher.createCipher('AES-GCM', toBinary(cek))
  cipher.start({ iv: toBinary(iv), additionalData: encodedHeader, tagLength: 128 })
  cipher.update(forge.util.createBuffer(toBinary(plaintext)))
  if (!cipher.finish()) throw new Error(JWE_ERRORS.cipherFailed)
  return [
    encodedHeader,
    base64url(fromBinary(encryptedKey)),
    base64url(iv),
    base64url(fromBinary(cipher.output.getBytes())),
    base64url(fromBinary(cipher.mode.tag.getBytes())),
  ].join('.')
}

/** Encrypts a request body under the given key as a compact JWE. */
export async function encryptJweBody(body: unknown, key: JwePublicKey, options: EncryptOptions = {}): Promise<string> {
  const crypto: CryptoLike | undefined = 'crypto' in options ? options.crypto : (globalThis.crypto as CryptoLike | undefined)
  const plaintext = new TextEncoder().encode(serializeBody(body))
  const header = buildHeader(key, crypto, options.now)
  if (crypto?.subtle) {
    return encryptWithWebCrypto(plaintext, key, header)
  }
  return encryptWithFallback(plaintext, key, header, crypto)
}

async function sendEncrypted<T>(method: 'post' | 'patch', path: string, body: unknown, options: ApiRequestOptions = {}): Promise<T> {
  // The cipher library loads while the key is fetched.
  if (globalThis.crypto?.subtle) import('jose').catch(() => {})
  const key = parseJwePublicKeys(await getJwePublicKeysApi())
  const token = await encryptJweBody(body, key)
  const headers: Record<string, string> = {}
  for (const [name, value] of Object.entries(options.headers ?? {})) {
    if (name.toLowerCase() !== 'content-type') headers[name] = value
  }
  headers['Content-Type'] = 'application/jose'
  return apiClient[method]<T>(path, token, { ...options, headers })
}

/** POSTs `body` encrypted; the key is fetched anew for every call. */
export function postEncrypted<T = any>(path: string, body: unknown, options?: ApiRequestOptions): Promise<T> {
  return sendEncrypted<T>('post', path, body, options)
}

/** PATCHes `body` encrypted; the key is fetched anew for every call. */
export function patchEncrypted<T = any>(path: string, body: unknown, options?: ApiRequestOptions): Promise<T> {
  return sendEncrypted<T>('patch', path, body, options)
}
