// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import type { AxiosAdapter, InternalAxiosRequestConfig } from 'axios'
import {
  ApiError,
  EARLY_ANSWER_MAX_AGE_MS,
  TEMPORARY_OUTAGE_MESSAGE,
  adoptEarlyAnswers,
  apiClient,
  connectToaster,
  resetToastMemory,
  runWithToast,
  serializeQuery,
  setApiAdapter,
  setToastSink,
  showApiError,
  withIdempotencyKey,
} from './client'

type Answer = { status: number; data?: unknown } | Error
let answer: Answer
let seen: InternalAxiosRequestConfig[]
const toasts: Array<{ text: string; id?: string }> = []

const adapter: AxiosAdapter = async (config) => {
  seen.push(config)
  if (answer instanceof Error) throw answer
  return { data: answer.data, status: answer.status, statusText: '', headers: {}, config }
}

beforeEach(() => {
  seen = []
  toasts.length = 0
  setApiAdapter(adapter)
  setToastSink((text, id) => toasts.push({ text, id }))
  resetToastMemory()
})
afterEach(() => {
  setApiAdapter(null)
  setToastSink(null)
  vi.useRealTimers()
})

describe('query dialect', () => {
  it('omits null values, repeats arrays with [], and encodes spaces as +', () => {
    expect(serializeQuery({ a: null, b: undefined, q: 'a b&c', ids: [1, 2], page: 1, flag: false })).toBe(
      'q=a+b%26c&ids%5B%5D=1&ids%5B%5D=2&page=1&flag=false',
    )
  })
})

describe('apiClient answers', () => {
  it('resolves 204 to an empty result and JSON objects and arrays as given', async () => {
    answer = { status: 204, data: '' }
    expect(await apiClient.delete('/x')).toBeUndefined()
    answer = { status: 200, data: '[1,2]' }
    expect(await apiClient.get('/x')).toEqual([1, 2])
    answer = { status: 200, data: '{"a":1}' }
    expect(await apiClient.post('/x', { b: 2 })).toEqual({ a: 1 })
    expect(seen.at(-1)!.data).toBe('{"b":2}')
    expect(seen.at(-1)!.withCredentials).toBe(true)
    expect(seen.at(-1)!.baseURL).toBe('/api/v1')
    expect(seen.at(-1)!.timeout).toBe(15000)
  })

  it.each([
    ['HTML start page', { status: 200, data: '<!doctype html><html></html>' }],
    ['a JSON string', { status: 200, data: '"ok"' }],
    ['a JSON number', { status: 200, data: '12' }],
    ['an empty 200', { status: 200, data: '' }],
    ['a network failure', new Error('socket hang up')],
  ])('%s fails with CONNECTION_ERROR and status 0', async (_name, a) => {
    answer = a as Answer
    const error = await apiClient.get('/x').catch((e) => e)
    expect(error).toBeInstanceOf(ApiError)
    expect(error).toMatchObject({ status: 0, code: 'CONNECTION_ERROR', message: '无法确认服务响应，请检查 API 服务与网络后重试' })
    expect(error.name).toBe('ApiError')
    expect(toasts).toHaveLength(1)
  })

  it('normalises error answers by the envelope', async () => {
    answer = { status: 409, data: JSON.stringify({ code: 'DUPLICATE', message: 'duplicate name', requestId: 'r1' }) }
    const latin = await apiClient.get('/x').catch((e) => e)
    expect(latin).toMatchObject({ status: 409, code: 'DUPLICATE', message: 'duplicate name', requestId: 'r1' })
    expect(toasts.at(-1)!.text).toBe('请求失败，请稍后重试')

    answer = { status: 500, data: '' }
    const empty = await apiClient.get('/y').catch((e) => e)
    expect(empty).toMatchObject({ status: 500, code: 'HTTP_ERROR', message: '请求失败', requestId: '' })

    answer = { status: 422, data: JSON.stringify({ code: 7, message: '名称已存在', requestId: 9 }) }
    const wrongTypes = await apiClient.get('/z').catch((e) => e)
    expect(wrongTypes).toMatchObject({ status: 422, code: 'HTTP_ERROR', message: '名称已存在', requestId: '' })
    expect(toasts.at(-1)!.text).toBe('名称已存在')
  })

  it.each([
    [
      'the database is down',
      JSON.stringify({ code: 'DATABASE_UNAVAILABLE', message: '数据库暂时不可用，请稍后重试', requestId: 'r2' }),
      'DATABASE_UNAVAILABLE',
      'r2',
    ],
    ['a proxy answers without an envelope', '<html>503</html>', 'SERVICE_UNAVAILABLE', ''],
  ])('shows a 503 as a temporary outage when %s, one toast for a burst', async (_, data, code, requestId) => {
    answer = { status: 503, data }
    const errors = await Promise.all([apiClient.get('/a').catch((e) => e), apiClient.post('/b', {}).catch((e) => e)])
    for (const e of errors) {
      expect(e).toBeInstanceOf(ApiError)
      expect(e).toMatchObject({ status: 503, code, message: TEMPORARY_OUTAGE_MESSAGE, requestId })
    }
    expect(toasts.map((t) => t.text)).toEqual([TEMPORARY_OUTAGE_MESSAGE])
  })

  it('raises auth-expired for 401 except on sign-in endpoints or when suppressed', async () => {
    const events: Event[] = []
    const listener = (e: Event) => events.push(e)
    window.addEventListener('auth-expired', listener)
    answer = { status: 401, data: '{"code":"UNAUTHORIZED","message":"登录已失效"}' }
    await apiClient.post('/auth/login', {}).catch(() => {})
    expect(events).toHaveLength(0)
    await apiClient.get('/auth/me', { suppressAuthExpired: true }).catch(() => {})
    expect(events).toHaveLength(0)
    await apiClient.get('/auth/me').catch(() => {})
    await apiClient.get('/accounts', { ignoreToast: true }).catch(() => {})
    expect(events).toHaveLength(2)
    window.removeEventListener('auth-expired', listener)
  })
})

describe('showApiError', () => {
  it('merges equal errors within 2500 ms and shows an error object once', () => {
    vi.useFakeTimers()
    vi.setSystemTime(0)
    const make = () => new ApiError(500, 'E', '服务繁忙')
    showApiError(make())
    vi.setSystemTime(1000)
    showApiError(make())
    vi.setSystemTime(2000)
    showApiError(make())
    expect(toasts).toHaveLength(1)
    vi.setSystemTime(2600)
    const fourth = make()
    showApiError(fourth)
    showApiError(fourth)
    expect(toasts).toHaveLength(2)
    expect(toasts[0].id).toBe('api:500:E:服务繁忙')
  })

  it('shows plain errors at once and without a Chinese message the generic text', async () => {
    showApiError(new Error('JWE 公钥字段无效'))
    showApiError(new Error('JWE 公钥字段无效'))
    showApiError('boom')
    expect(toasts.map((t) => t.text)).toEqual(['JWE 公钥字段无效', 'JWE 公钥字段无效', '请求失败，请稍后重试'])
  })

  it('runWithToast does not re-show the error the client already showed', async () => {
    answer = { status: 400, data: '{"code":"BAD","message":"参数错误"}' }
    await runWithToast(() => apiClient.get('/x'))
    expect(toasts).toHaveLength(1)
  })
})

describe('withIdempotencyKey', () => {
  it('adds the key beside the caller headers and removes it for an empty key', () => {
    const options = { headers: { 'X-Trace': 't', 'Idempotency-Key': 'old' }, timeout: 5 }
    expect(withIdempotencyKey('k1', options)).toEqual({ headers: { 'X-Trace': 't', 'Idempotency-Key': 'k1' }, timeout: 5 })
    expect(withIdempotencyKey('', options)).toEqual({ headers: { 'X-Trace': 't' }, timeout: 5 })
    expect(withIdempotencyKey('', { headers: { 'Idempotency-Key': 'x' } })).toEqual({})
    expect(options.headers['Idempotency-Key']).toBe('old')
  })
})

describe('answers the start page asked for early', () => {
  afterEach(() => adoptEarlyAnswers(null))

  it.each([
    ['a JSON object', { status: 200, data: '{"ok":true}' }, { ok: true }, 0],
    ['an HTML page', { status: 200, data: '<!doctype html>' }, { code: 'CONNECTION_ERROR', status: 0 }, 1],
    ['an error envelope', { status: 503, data: '{"code":"DOWN","message":"服务维护中"}' }, { code: 'DOWN', status: 503 }, 1],
    ['a failed fetch', new TypeError('Failed to fetch'), { code: 'CONNECTION_ERROR', status: 0 }, 1],
  ])('%s goes through the same checks and toasts as a request, once', async (_name, raw, expected, toastCount) => {
    const early = raw instanceof Error ? Promise.reject(raw) : Promise.resolve(raw)
    answer = { status: 200, data: '{"asked":"again"}' }
    adoptEarlyAnswers({ '/auth/status': early })
    const first = await apiClient.get('/auth/status').catch((e) => e)
    if (toastCount === 0) expect(first).toEqual(expected)
    else expect(first).toMatchObject(expected)
    expect(toasts).toHaveLength(toastCount)
    expect(seen).toHaveLength(0)
    expect(await apiClient.get('/auth/status')).toEqual({ asked: 'again' })
    expect(seen).toHaveLength(1)
  })

  it('is not used for other paths, for requests with their own parameters, or once stale', async () => {
    vi.useFakeTimers({ toFake: ['Date'] })
    answer = { status: 200, data: '{"asked":"again"}' }
    const early = { status: 200, data: '{"early":true}' }
    adoptEarlyAnswers({ '/public/platform-profile': Promise.resolve(early), '/auth/status': Promise.resolve(early), bad: 'x' })
    expect(await apiClient.get('/auth/status', { params: { a: 1 } })).toEqual({ asked: 'again' })
    expect(await apiClient.post('/auth/status')).toEqual({ asked: 'again' })
    expect(await apiClient.get('/public/platform-profile', { ignoreToast: true, suppressAuthExpired: true })).toEqual({ early: true })
    vi.setSystemTime(Date.now() + EARLY_ANSWER_MAX_AGE_MS + 1)
    expect(await apiClient.get('/auth/status')).toEqual({ asked: 'again' })
    expect(seen.map((config) => config.url)).toEqual(['/auth/status', '/auth/status', '/auth/status'])
  })

  it('a hanging early answer ends as a connection error after the request time-out', async () => {
    vi.useFakeTimers()
    adoptEarlyAnswers({ '/auth/status': new Promise(() => {}) })
    const result = apiClient.get('/auth/status').catch((e) => e)
    await vi.advanceTimersByTimeAsync(15000)
    expect(await result).toMatchObject({ code: 'CONNECTION_ERROR' })
  })
})

describe('toasts before the toaster is there', () => {
  it('wait, merged by id, and show when it connects; after a disconnect they wait again', () => {
    setToastSink(null)
    const shown: Array<[string, string | undefined]> = []
    showApiError(new ApiError(500, 'E', '服务繁忙'))
    showApiError(new Error('第一条'))
    resetToastMemory()
    showApiError(new ApiError(500, 'E', '服务繁忙'))
    expect(shown).toEqual([])
    const disconnect = connectToaster((text, id) => shown.push([text, id]))
    expect(shown).toEqual([
      ['服务繁忙', 'api:500:E:服务繁忙'],
      ['第一条', undefined],
    ])
    showApiError(new Error('第二条'))
    expect(shown).toHaveLength(3)
    disconnect()
    showApiError(new Error('第三条'))
    expect(shown).toHaveLength(3)
    connectToaster((text, id) => shown.push([text, id]))()
    expect(shown.at(-1)).toEqual(['第三条', undefined])
  })
})
