// Desktop window modes, the page's platform marker and the login machine's status.
import { computed, inject, provide, ref, shallowRef, watch, type InjectionKey, type Ref } from 'vue'
import type { Router } from 'vue-router'
import { apiClient, type ApiRequestOptions } from '../api/client'
import { agentDownloadUrl } from '../config'
import { hostPlatform, invoke, isDesktopHost, openExternal } from '../host/bridge'
import { hasPermission, isPlatformWorkspace } from '../identity/identity'
import { useIdentity } from '../identity/useIdentity'

export interface Agent {
  online: boolean
  deviceName: string
  userName: string
  version: string
  checkedInAt: string
  lastSeenAt: string
}

export interface AgentStatus {
  agent: Agent | null
  required: boolean
}

export interface PlatformAgentStatus {
  agent: Agent | null
  queued: boolean
}

export function getCurrentAgentApi(options: ApiRequestOptions = {}): Promise<AgentStatus> {
  return apiClient.get('/agents/current', { ...options, ignoreToast: true })
}

export function getPlatformAgentApi(options: ApiRequestOptions = {}): Promise<PlatformAgentStatus> {
  return apiClient.get('/saas/platform-agent', { ...options, ignoreToast: true })
}

export function showCurrentAgentApi(options?: ApiRequestOptions): Promise<unknown> {
  return apiClient.post('/agents/current/show', undefined, options)
}

/* ---------- window modes ---------- */

const WINDOW = 'main'
const logical = (width: number, height: number) => ({ Logical: { width, height } })
const SHOW_FALLBACK_MS = 3000

export async function applySignInWindow() {
  await invoke('plugin:window|unmaximize', { label: WINDOW })
  await invoke('plugin:window|set_min_size', { label: WINDOW, value: logical(800, 600) })
  await invoke('plugin:window|set_size', { label: WINDOW, value: logical(800, 600) })
  await invoke('plugin:window|set_resizable', { label: WINDOW, value: false })
  await invoke('plugin:window|set_maximizable', { label: WINDOW, value: false })
  await invoke('plugin:window|center', { label: WINDOW })
}

export async function applyWorkWindow() {
  await invoke('plugin:window|set_resizable', { label: WINDOW, value: true })
  await invoke('plugin:window|set_maximizable', { label: WINDOW, value: true })
  await invoke('plugin:window|set_min_size', { label: WINDOW, value: logical(1152, 720) })
  await invoke('plugin:window|maximize', { label: WINDOW })
}

/**
 * Sizes the desktop window to the page: fixed 800 × 600 for sign-in pages,
 * resizable and maximised otherwise. Shows the window after the first sizing,
 * or after 3 s at the latest. Returns a stop function.
 */
export function applyWindowMode(router: Router, signIn: Ref<boolean> | (() => boolean)): () => void {
  if (!isDesktopHost()) return () => {}
  let shown = false
  let stopped = false
  const show = () => {
    if (shown) return
    shown = true
    invoke('plugin:window|show', { label: WINDOW }).catch(() => {})
  }
  const fallback = setTimeout(show, SHOW_FALLBACK_MS)
  let queue: Promise<void> = Promise.resolve()
  let first = true
  let stopWatch: (() => void) | null = null
  router.isReady().then(
    () => {
      if (stopped) return
      stopWatch = watch(
        typeof signIn === 'function' ? signIn : () => signIn.value,
        (flag) => {
          queue = queue.then(async () => {
            try {
              await (flag ? applySignInWindow() : applyWorkWindow())
            } catch {
              // a refused command ends the sequence; the window is shown anyway
            }
            if (first) {
              first = false
              clearTimeout(fallback)
              show()
            }
          })
        },
        { immediate: true },
      )
    },
    () => {},
  )
  return () => {
    stopped = true
    clearTimeout(fallback)
    stopWatch?.()
  }
}

/* ---------- app store ---------- */

export interface AppStore {
  platform: string
  platformWorkspace: Readonly<Ref<boolean>>
  canCheckAgent: Readonly<Ref<boolean>>
  agentStatus: Ref<AgentStatus | null>
  platformAgentStatus: Ref<PlatformAgentStatus | null>
  agentChecking: Ref<boolean>
  checkAgent: () => Promise<void>
  stop: () => void
}

const APP_STORE_KEY: InjectionKey<AppStore> = Symbol('app-store')
const AGENT_POLL_MS = 10000

export function markBodyPlatform(platform: string) {
  if (typeof document === 'undefined') return
  document.body.classList.add('group/platform')
  document.body.setAttribute('data-platform', platform)
}

export function createAppStore(): AppStore {
  const { identity } = useIdentity()
  const platform = hostPlatform()
  markBodyPlatform(platform)

  const platformWorkspace = computed(() => isPlatformWorkspace(identity))
  const canCheckAgent = computed(() => {
    if (!identity.username) return false
    if (platformWorkspace.value) {
      return ['platform.agent', 'platform.catalog.view', 'platform.channels.view'].some((k) => hasPermission(identity, k))
    }
    return hasPermission(identity, 'platforms.view')
  })
  const agentStatus = shallowRef<AgentStatus | null>(null)
  const platformAgentStatus = shallowRef<PlatformAgentStatus | null>(null)
  const agentChecking = ref(false)

  let timer: ReturnType<typeof setInterval> | null = null
  let epoch = 0
  const pause = () => {
    if (timer) clearInterval(timer)
    timer = null
  }
  const resume = () => {
    if (!timer) timer = setInterval(() => void checkAgent(), AGENT_POLL_MS)
  }

  const checkAgent = async () => {
    if (!canCheckAgent.value || agentChecking.value) return
    agentChecking.value = true
    const mine = epoch
    const platformSide = platformWorkspace.value
    try {
      if (platformSide) {
        const status = await getPlatformAgentApi()
        if (mine === epoch) platformAgentStatus.value = status
      } else {
        const status = await getCurrentAgentApi()
        if (mine === epoch) agentStatus.value = status
      }
      if (mine === epoch) resume()
    } catch {
      if (mine === epoch) pause()
    } finally {
      agentChecking.value = false
    }
  }

  const stopWatch = watch(
    () => [identity.username, identity.tenantId ?? '', platformWorkspace.value, canCheckAgent.value] as const,
    () => {
      epoch += 1
      pause()
      agentStatus.value = null
      platformAgentStatus.value = null
      agentChecking.value = false
      if (canCheckAgent.value) void checkAgent()
    },
    { immediate: true },
  )

  const stop = () => {
    stopWatch()
    pause()
    epoch += 1
  }

  return { platform, platformWorkspace, canCheckAgent, agentStatus, platformAgentStatus, agentChecking, checkAgent, stop }
}

export function useProvideAppStore(): AppStore {
  const store = createAppStore()
  provide(APP_STORE_KEY, store)
  return store
}

export function useAppStore(): AppStore {
  const store = inject(APP_STORE_KEY, null)
  if (!store) throw new Error('Please call `useProvideAppStore` on the appropriate parent component')
  return store
}

/* ---------- launching the login machine ---------- */

export const AGENT_APP_URL = 'orvagent://open'

/** Starts or shows the local login machine through its URL scheme. */
export function openAgentsApp(): Promise<void> {
  return openExternal(AGENT_APP_URL, { sameWindow: true })
}

/** Opens the login machine's download page. */
export function openAgentsDownload(): Promise<void> {
  return openExternal(agentDownloadUrl())
}
