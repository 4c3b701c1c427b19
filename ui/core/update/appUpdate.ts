// Desktop update store: checks at start and hourly, required versus announced offers,
// download with progress, restart, release notes.
import { computed, reactive, toRefs, watch } from 'vue'
import { toast } from 'vue-sonner'
import { releaseHistoryUrl } from '../config'
import { Channel, invoke, isDesktopHost, openExternal } from '../host/bridge'

export interface UpdateOffer {
  rid: number
  currentVersion: string
  version: string
  date: string | null
  body: string | null
  rawJson: unknown
}

export interface ReleaseNotesSection {
  title: string
  items: string[]
}

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown }

export const UPDATE_CHECK_INTERVAL_MS = 3600000

function leadingNumber(version: string): number {
  const text = String(version ?? '').replace(/^[vV]/, '')
  const match = /^\d+/.exec(text)
  return match ? parseInt(match[0], 10) : NaN
}

/** True when the offered leading version number is greater than the running one. */
export function isMajorUpgrade(current: string, offered: string): boolean {
  const a = leadingNumber(current)
  const b = leadingNumber(offered)
  if (Number.isNaN(b)) return false
  if (Number.isNaN(a)) return false
  return b > a
}

export function parseReleaseNotes(body: string | null | undefined): ReleaseNotesSection[] {
  if (!body) return []
  const sections: ReleaseNotesSection[] = []
  let current: ReleaseNotesSection | null = null
  for (const raw of body.split(/\r?\n/)) {
    const line = raw.trim()
    if (!line) continue
    const heading = /^#{1,6}\s+(.+)$/.exec(line)
    if (heading) {
      current = { title: heading[1].trim(), items: [] }
      sections.push(current)
      continue
    }
    if (!current) {
      current = { title: '', items: [] }
      sections.push(current)
    }
    current.items.push(line.replace(/^[-*]\s+/, ''))
  }
  return sections.filter((s) => s.items.length > 0)
}

export type ReleaseNotesTone = 'feature' | 'improve' | 'fix' | 'muted'

export function releaseNotesTone(title: string): ReleaseNotesTone {
  const t = title.toLowerCase()
  if (/新功能|新增|feat/.test(t)) return 'feature'
  if (/优化|改进|improve|perf/.test(t)) return 'improve'
  if (/修复|fix/.test(t)) return 'fix'
  return 'muted'
}

export async function openReleaseHistory() {
  await openExternal(releaseHistoryUrl()).catch(() => {})
}

export interface UpdateHost {
  version: () => Promise<string>
  check: () => Promise<UpdateOffer | null>
  downloadAndInstall: (rid: number, onEvent: (event: DownloadEvent) => void) => Promise<void>
  restart: () => Promise<void>
  release: (rid: number) => Promise<void>
}

export const desktopUpdateHost: UpdateHost = {
  version: () => invoke<string>('plugin:app|version'),
  check: () => invoke<UpdateOffer | null>('plugin:updater|check'),
  downloadAndInstall: async (rid, onEvent) => {
    const channel = new Channel<DownloadEvent>(onEvent)
    await invoke('plugin:updater|download_and_install', { rid, onEvent: channel })
  },
  restart: () => invoke('plugin:process|restart'),
  release: (rid) => invoke('plugin:resources|close', { rid }),
}

export function createAppUpdate(options: { desktop?: boolean; host?: UpdateHost; schedule?: boolean } = {}) {
  const host = options.host ?? desktopUpdateHost
  const state = reactive({
    desktop: options.desktop ?? isDesktopHost(),
    currentVersion: '',
    update: null as UpdateOffer | null,
    checking: false,
    checkFailed: false,
    installing: false,
    progress: null as number | null,
    downloaded: 0,
    totalSize: 0,
    dialogOpen: false,
  })
  const required = computed(() => !!state.update && isMajorUpgrade(state.currentVersion, state.update.version))
  let lastAnnounced = ''

  const checkLatest = async () => {
    if (state.checking || state.installing || !state.desktop) return
    state.checking = true
    state.checkFailed = false
    try {
      const version = await host.version()
      const offer = await host.check()
      state.currentVersion = typeof version === 'string' ? version : ''
      const previous = state.update
      state.update = offer ?? null
      // Each check hands out a new host resource; the replaced one is released.
      if (previous && previous.rid !== state.update?.rid) host.release(previous.rid).catch(() => {})
    } catch {
      state.checkFailed = true
    } finally {
      state.checking = false
    }
  }

  watch(
    () => state.update?.version,
    (version) => {
      if (!version || required.value || version === lastAnnounced) return
      lastAnnounced = version
      state.dialogOpen = true
    },
  )

  const openDialog = () => {
    state.dialogOpen = true
    void checkLatest()
  }

  const install = async () => {
    const offer = state.update
    if (!offer || state.installing) return
    state.installing = true
    state.progress = 0
    state.downloaded = 0
    state.totalSize = 0
    try {
      await host.downloadAndInstall(offer.rid, (message) => {
        if (message.event === 'Started') {
          const length = message.data?.contentLength
          state.totalSize = typeof length === 'number' && length > 0 ? length : 0
        } else if (message.event === 'Progress') {
          state.downloaded += message.data?.chunkLength ?? 0
          if (state.totalSize > 0) {
            state.progress = Math.min(100, Math.floor((state.downloaded / state.totalSize) * 100))
          }
        } else if (message.event === 'Finished') {
          state.progress = 100
        }
      })
      await host.restart()
    } catch {
      toast.error('更新失败，请稍后重试')
      state.progress = null
    } finally {
      state.installing = false
    }
  }

  let timer: ReturnType<typeof setInterval> | null = null
  if (options.schedule !== false && state.desktop) {
    void checkLatest()
    timer = setInterval(() => void checkLatest(), UPDATE_CHECK_INTERVAL_MS)
  }
  const dispose = () => {
    if (timer) clearInterval(timer)
    timer = null
  }

  return reactive({
    ...toRefs(state),
    required,
    checkLatest,
    install,
    openDialog,
    dispose,
  })
}

export type AppUpdateStore = ReturnType<typeof createAppUpdate>

let shared: AppUpdateStore | null = null

/** The interface's one update store, created on first use. */
export function useAppUpdate(): AppUpdateStore {
  if (!shared) shared = createAppUpdate()
  return shared
}
