// The one client through which the interface calls the business service.
import type { AxiosAdapter, AxiosInstance } from 'axios'
import { apiBaseUrl } from '../config'

export const CONNECTION_ERROR_MESSAGE = '无法确认服务响应，请检查 API 服务与网络后重试'
export const INVALID_IDENTITY_MESSAGE = '无法读取当前登录身份'
export const GENERIC_TOAST_TEXT = '请求失败，请稍后重试'
/** A 503 answer: the service or its database is briefly unavailable; the request did nothing. */
export const TEMPORARY_OUTAGE_MESSAGE = '服务暂时不可用，本次操作未完成，请稍后重试'
export const DEFAULT_TIMEOUT_MS = 15000
export const LONG_TIMEOUT_MS = 120000
const TOAST_MERGE_MS = 2500
const OBJECT_URL_REVOKE_DELAY_MS = 10000

export class ApiError extends Error {
  readonly status: number
  readonly code: string
  readonly requestId: string

  constructor(status: number, code: string, message: string, requestId = '') {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.code = code
    this.requestId = requestId
  }
}

export function connectionError(): ApiError {
  return new ApiError(0, 'CONNECTION_ERROR', CONNECTION_ERROR_MESSAGE)
}

export interface ApiRequestOptions {
  params?: Record<string, unknown>
  headers?: Record<string, string>
  timeout?: number
  signal?: AbortSignal
  /** A failure raises no toast; the caller shows its own text or none. */
  ignoreToast?: boolean
  /** A 401 answer does not raise the window event "auth-expired". */
  suppressAuthExpired?: boolean
}

export interface PagedQuery {
  page: number
  pageSize: number
  [filter: string]: unknown
}

export interface PagedResult<T> {
  items: T[]
  total: number
}

export interface FilePayload {
  fileName: string
  mimeType: string
  data: string
}

/* ---------- query-string dialect ---------- */

function encodeQueryPart(value: string): string {
  return encodeURIComponent(value).replace(/%20/g, '+')
}

function queryValueText(value: unknown): string {
  if (value instanceof Date) return value.toISOString()
  if (typeof value === 'object') return JSON.stringify(value)
  return String(value)
}

/** null/undefined are left out; arrays go as repeated `name[]=v`; spaces become "+". */
export function serializeQuery(params: Record<string, unknown> | undefined | null): string {
  if (!params) return ''
  const parts: string[] = []
  for (const [name, value] of Object.entries(params)) {
    if (value === null || value === undefined) continue
    if (Array.isArray(value)) {
      for (const item of value) {
        if (item === null || item === undefined) continue
        parts.push(`${encodeQueryPart(`${name}[]`)}=${encodeQueryPart(queryValueText(item))}`)
      }
      continue
    }
    parts.push(`${encodeQueryPart(name)}=${encodeQueryPart(queryValueText(value))}`)
  }
  return parts.join('&')
}

/* ---------- error normalisation ---------- */

function parseJson(text: unknown): { ok: true; value: unknown } | { ok: false } {
  if (typeof text !== 'string') return text === undefined || text === null ? { ok: false } : { ok: true, value: text }
  if (text.trim() === '') return { ok: false }
  try {
    return { ok: true, value: JSON.parse(text) }
  } catch {
    return { ok: false }
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

/** Turns an HTTP error answer into an `ApiError` by the service's error envelope. */
export function errorFromResponse(status: number, body: unknown): ApiError {
  const parsed = parseJson(body)
  const envelope = parsed.ok && isRecord(parsed.value) ? parsed.value : {}
  const outage = status === 503
  const code = typeof envelope.code === 'string' && envelope.code ? envelope.code : outage ? 'SERVICE_UNAVAILABLE' : 'HTTP_ERROR'
  // Every 503 reads the same, whoever answered it (the service, its database, a proxy): a
  // temporary outage after which the same action can simply be tried again.
  const message = outage
    ? TEMPORARY_OUTAGE_MESSAGE
    : typeof envelope.message === 'string' && envelope.message
      ? envelope.message
      : '请求失败'
  const requestId = typeof envelope.requestId === 'string' ? envelope.requestId : ''
  return new ApiError(status, code, message, requestId)
}

/** Success body: 204 is empty; otherwise a JSON object or array, else a connection error. */
export function successBody(status: number, body: unknown): unknown {
  if (status === 204) return undefined
  const parsed = parseJson(body)
  if (parsed.ok && typeof parsed.value === 'object' && parsed.value !== null) return parsed.value
  throw connectionError()
}

export function normalizeError(error: unknown): ApiError {
  if (error instanceof ApiError) return error
  return connectionError()
}

/* ---------- toasts ---------- */

const CJK = /[\u3400-\u9fff]/

export function toastText(error: unknown): string {
  if (error instanceof Error || (typeof error === 'object' && error !== null && 'message' in error)) {
    const message = (error as { message?: unknown }).message
    if (typeof message === 'string' && CJK.test(message)) return message
  }
  return GENERIC_TOAST_TEXT
}

type ToastSink = (text: string, id?: string) => void

// The toaster mounts once the first page has painted (AppToaster); toasts raised before then wait.
const waitingToasts: Array<{ text: string; id?: string }> = []
let toaster: ToastSink | null = null

/** Connects the mounted toaster and shows the toasts that waited for it; returns the disconnect. */
export function connectToaster(show: ToastSink): () => void {
  toaster = show
  for (const { text, id } of waitingToasts.splice(0)) show(text, id)
  return () => {
    if (toaster === show) toaster = null
  }
}

function toasterSink(text: string, id?: string) {
  if (toaster) {
    toaster(text, id)
    return
  }
  const waiting = id ? waitingToasts.find((toast) => toast.id === id) : undefined
  if (waiting) waiting.text = text
  else waitingToasts.push({ text, id })
}

let toastSink: ToastSink = toasterSink

/** Replaces the toast output (tests). */
export function setToastSink(sink: ToastSink | null) {
  toastSink = sink ?? toasterSink
}

const shownErrors = new WeakSet<object>()
const recentKeys = new Map<string, number>()

/** Shows one error toast for a failure; equal errors within 2500 ms are merged. */
export function showApiError(error: unknown) {
  const text = toastText(error)
  if (!(error instanceof ApiError)) {
    toastSink(text)
    return
  }
  if (shownErrors.has(error)) return
  shownErrors.add(error)
  const now = Date.now()
  for (const [key, time] of recentKeys) {
    if (now - time >= TOAST_MERGE_MS) recentKeys.delete(key)
  }
  const key = `api:${error.status}:${error.code}:${error.message}`
  if (recentKeys.has(key)) return
  recentKeys.set(key, now)
  toastSink(text, key)
}

/** Forgets merged toasts (tests). */
export function resetToastMemory() {
  recentKeys.clear()
}

/** Runs page work; a failure becomes a toast and is not thrown on. */
export async function runWithToast(work: () => unknown | Promise<unknown>): Promise<void> {
  try {
    await work()
  } catch (error) {
    showApiError(error)
  }
}

/* ---------- idempotency ---------- */

export function newIdempotencyKey(): string {
  const c = globalThis.crypto as Crypto | undefined
  if (c && typeof c.randomUUID === 'function') return c.randomUUID()
  const bytes = new Uint8Array(16)
  c!.getRandomValues(bytes)
  bytes[6] = (bytes[6] & 0x0f) | 0x40
  bytes[8] = (bytes[8] & 0x3f) | 0x80
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`
}

/**
 * Adds the `Idempotency-Key` header for `key` (or removes it for an empty key);
 * the caller's other headers are kept.
 */
export function withIdempotencyKey<T extends ApiRequestOptions>(key: string, options?: T): T {
  const copy = { ...(options ?? {}) } as T
  const headers: Record<string, string> = {}
  for (const [name, value] of Object.entries(options?.headers ?? {})) {
    if (name.toLowerCase() !== 'idempotency-key') headers[name] = value
  }
  if (key) headers['Idempotency-Key'] = key
  if (Object.keys(headers).length > 0) copy.headers = headers
  else delete copy.headers
  return copy
}

/* ---------- files ---------- */

export function base64ToBytes(data: string): Uint8Array {
  const binary = atob(data)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i)
  return bytes
}

/** Saves a file that arrived inside a JSON answer. */
export function downloadBase64File(payload: FilePayload) {
  const blob = new Blob([base64ToBytes(payload.data) as BlobPart], { type: payload.mimeType })
  const url = URL.createObjectURL(blob)
  const link = document.createElement('a')
  link.href = url
  link.download = payload.fileName
  link.style.display = 'none'
  document.body.appendChild(link)
  link.click()
  link.remove()
  // Revoking at once can abort the download in some engines.
  setTimeout(() => URL.revokeObjectURL(url), OBJECT_URL_REVOKE_DELAY_MS)
}

/* ---------- the client ---------- */

const AUTH_EXPIRY_PATHS = new Set(['/auth/tenant', '/auth/workspaces', '/auth/me', '/auth/change-initial-credentials', '/auth/logout'])

export function raisesAuthExpired(path: string): boolean {
  const bare = path.split(/[?#]/, 1)[0]
  return !bare.startsWith('/auth/') || AUTH_EXPIRY_PATHS.has(bare)
}

export const AUTH_EXPIRED_EVENT = 'auth-expired'

type Method = 'get' | 'delete' | 'post' | 'put' | 'patch'

function createTransport(axios: typeof import('axios').default): AxiosInstance {
  return axios.create({
    timeout: DEFAULT_TIMEOUT_MS,
    withCredentials: true,
    headers: { Accept: 'application/json' },
    responseType: 'text',
    transformResponse: [(data) => data],
    transformRequest: [(data) => data],
    validateStatus: () => true,
    paramsSerializer: { serialize: (params) => serializeQuery(params) },
  })
}

// The HTTP library loads with the first request that needs it (or once the first page has painted,
// see `loadTransport`), so that the sign-in page paints without it. A failed load counts as a
// connection error; the next request tries again.
let transport: AxiosInstance | null = null
let loadingTransport: Promise<AxiosInstance> | null = null

export function loadTransport(): Promise<AxiosInstance> {
  if (transport) return Promise.resolve(transport)
  if (!loadingTransport) {
    const loading = import('axios').then(({ default: axios }) => (transport = createTransport(axios)))
    loadingTransport = loading
    loading.catch(() => {
      if (loadingTransport === loading) loadingTransport = null
    })
  }
  return loadingTransport
}

/** An answer as it came off the wire: status and body text. */
export interface RawAnswer {
  status: number
  data: unknown
}

/**
 * Answers to GET requests that the start page sent before the scripts ran (see index.html),
 * keyed by path. Each is used once, by the first matching `apiClient.get` without options
 * other than `ignoreToast`/`suppressAuthExpired`, and only shortly after start.
 */
export const EARLY_ANSWER_MAX_AGE_MS = 10_000
let earlyAnswers: { answers: Map<string, Promise<RawAnswer>>; at: number } | null = null

/** Takes over the start page's early requests (`{ path: Promise<RawAnswer> }`). */
export function adoptEarlyAnswers(answers: unknown) {
  const map = new Map<string, Promise<RawAnswer>>()
  if (isRecord(answers)) {
    for (const [path, answer] of Object.entries(answers)) {
      if (answer instanceof Promise) map.set(path, answer)
    }
  }
  earlyAnswers = map.size > 0 ? { answers: map, at: Date.now() } : null
}

function takeEarlyAnswer(method: Method, path: string, options: ApiRequestOptions): Promise<RawAnswer> | null {
  if (!earlyAnswers || method !== 'get') return null
  if (Date.now() - earlyAnswers.at > EARLY_ANSWER_MAX_AGE_MS) {
    earlyAnswers = null
    return null
  }
  const { params, headers, timeout, signal } = options
  if (params !== undefined || headers !== undefined || timeout !== undefined || signal !== undefined) return null
  const answer = earlyAnswers.answers.get(path)
  if (!answer) return null
  earlyAnswers.answers.delete(path)
  return answer
}

/** Waits for an early answer no longer than a request would. */
function withinTimeout(answer: Promise<RawAnswer>, ms: number): Promise<RawAnswer> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), ms)
    answer.then(resolve, reject).finally(() => clearTimeout(timer))
  })
}

let customAdapter: AxiosAdapter | null = null

/** Replaces the HTTP transport (tests). */
export function setApiAdapter(adapter: AxiosAdapter | null) {
  customAdapter = adapter
}

async function request<T>(method: Method, path: string, body: unknown, options: ApiRequestOptions = {}): Promise<T> {
  const headers: Record<string, string> = { ...(options.headers ?? {}) }
  let data: unknown = undefined
  if (method === 'post' || method === 'put' || method === 'patch') {
    if (typeof body === 'string') {
      data = body
    } else if (body !== undefined) {
      data = JSON.stringify(body)
      if (!Object.keys(headers).some((h) => h.toLowerCase() === 'content-type')) headers['Content-Type'] = 'application/json'
    }
  }
  const early = takeEarlyAnswer(method, path, options)
  try {
    let response: RawAnswer
    try {
      response = early
        ? await withinTimeout(early, DEFAULT_TIMEOUT_MS)
        : await (transport ?? (await loadTransport())).request({
            method,
            baseURL: apiBaseUrl(),
            url: path,
            params: options.params,
            data,
            headers,
            timeout: options.timeout ?? DEFAULT_TIMEOUT_MS,
            signal: options.signal,
            ...(customAdapter ? { adapter: customAdapter } : {}),
          })
    } catch {
      throw connectionError()
    }
    if (response.status >= 200 && response.status < 300) {
      return successBody(response.status, response.data) as T
    }
    throw errorFromResponse(response.status, response.data)
  } catch (raw) {
    const error = normalizeError(raw)
    if (error.status === 401 && !options.suppressAuthExpired && raisesAuthExpired(path)) {
      if (typeof window !== 'undefined' && typeof window.dispatchEvent === 'function') {
        window.dispatchEvent(new Event(AUTH_EXPIRED_EVENT))
      }
    }
    if (!options.ignoreToast) showApiError(error)
    throw error
  }
}

export const apiClient = {
  get<T = any>(path: string, options?: ApiRequestOptions): Promise<T> {
    return request<T>('get', path, undefined, options)
  },
  delete<T = any>(path: string, options?: ApiRequestOptions): Promise<T> {
    return request<T>('delete', path, undefined, options)
  },
  post<T = any>(path: string, body?: unknown, options?: ApiRequestOptions): Promise<T> {
    return request<T>('post', path, body, options)
  },
  put<T = any>(path: string, body?: unknown, options?: ApiRequestOptions): Promise<T> {
    return request<T>('put', path, body, options)
  },
  patch<T = any>(path: string, body?: unknown, options?: ApiRequestOptions): Promise<T> {
    return request<T>('patch', path, body, options)
  },
}

export type ApiClient = typeof apiClient
