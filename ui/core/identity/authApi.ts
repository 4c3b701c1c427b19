// Sign-in, identity and workspace calls.
import { ApiError, apiClient, INVALID_IDENTITY_MESSAGE, showApiError, type ApiRequestOptions } from '../api/client'
import { postEncrypted } from '../api/jwe'
import { isDesktopHost } from '../host/bridge'
import { parseIdentity, type IdentityRecord, type WorkspaceKind } from './identity'

export interface WorkspaceOption {
  workspace: WorkspaceKind
  tenantId: string
  tenantName: string
  roleName: string
  label: string
  mode: string
}

export interface LoginBody {
  username: string
  password: string
  rememberAccount: boolean
}

/** How long a probe started at start-up stands in for the sign-in page's first probe. */
export const EARLY_STATUS_MAX_AGE_MS = 10_000

let earlyStatus: { answer: Promise<unknown>; startedAt: number; answered: boolean; settled: Promise<void> } | null = null

/**
 * Starts the sign-in page's service probe at start-up, while the page itself still loads.
 * The page's first `getAuthStatusApi()` then takes this answer over instead of asking again.
 */
export function prefetchAuthStatus(): void {
  if (earlyStatus) return
  const answer = apiClient.get('/auth/status')
  const entry = { answer, startedAt: Date.now(), answered: false, settled: Promise.resolve() }
  entry.settled = answer.then(
    () => {
      entry.answered = true
    },
    () => {}, // the client has shown the toast; the taker sees the failure
  )
  earlyStatus = entry
}

/**
 * Resolves once the probe started at start-up has answered, either way, or after `maxWait` ms
 * (at once without such a probe): the entry module mounts the sign-in page then, so that its
 * first render shows the form rather than the notice that it is still connecting.
 */
export function authStatusSettled(maxWait: number): Promise<void> {
  const early = earlyStatus
  if (!early) return Promise.resolve()
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, maxWait)
    void early.settled.then(() => {
      clearTimeout(timer)
      resolve()
    })
  })
}

/**
 * Whether the probe started at start-up has already answered that the service is there, so that
 * the sign-in page can show its form in its first render. Its first probe still takes the answer.
 */
export function authStatusConfirmed(): boolean {
  return earlyStatus !== null && earlyStatus.answered && Date.now() - earlyStatus.startedAt <= EARLY_STATUS_MAX_AGE_MS
}

export function getAuthStatusApi(options?: ApiRequestOptions): Promise<unknown> {
  const early = earlyStatus
  earlyStatus = null
  if (early && options === undefined && Date.now() - early.startedAt <= EARLY_STATUS_MAX_AGE_MS) return early.answer
  return apiClient.get('/auth/status', options)
}

export function loginApi(body: LoginBody, options?: ApiRequestOptions): Promise<unknown> {
  return postEncrypted(
    '/auth/login',
    {
      username: body.username,
      password: body.password,
      rememberAccount: body.rememberAccount,
      client: isDesktopHost() ? 'desktop' : 'web',
    },
    options,
  )
}

export async function getCurrentIdentityApi(options: ApiRequestOptions = {}): Promise<IdentityRecord> {
  const answer = await apiClient.get('/auth/me', options)
  const identity = parseIdentity(answer)
  if (!identity) {
    const error = new ApiError(0, 'INVALID_RESPONSE', INVALID_IDENTITY_MESSAGE)
    if (!options.ignoreToast) showApiError(error)
    throw error
  }
  return identity
}

export function logoutApi(options?: ApiRequestOptions): Promise<unknown> {
  return apiClient.post('/auth/logout', undefined, options)
}

export function changeInitialCredentialsApi(body: { username: string; password: string }, options?: ApiRequestOptions): Promise<unknown> {
  return postEncrypted('/auth/change-initial-credentials', { username: body.username, password: body.password }, options)
}

export async function listWorkspacesApi(options?: ApiRequestOptions): Promise<{ items: WorkspaceOption[] }> {
  const answer = await apiClient.get<{ items?: unknown }>('/auth/workspaces', options)
  const items = Array.isArray(answer?.items) ? (answer.items as WorkspaceOption[]) : []
  return { items }
}

export function switchTenantApi(body: { tenantId: string }, options?: ApiRequestOptions): Promise<unknown> {
  return apiClient.post('/auth/tenant', { tenantId: body.tenantId }, options)
}
