// Loads the identity and installs the menus once per session; late answers are dropped.
import { reactive } from 'vue'
import type { IdentityRecord } from '../identity/identity'

export type BootstrapPhase = 'idle' | 'loading' | 'identity-ready' | 'ready' | 'error'

export interface SessionBootstrapDeps {
  loadIdentity: () => Promise<IdentityRecord>
  storeIdentity: (identity: IdentityRecord) => void
  resetMenus: () => void
  /** Installs the menus for the identity; progress 3 and 4 are marked by the bootstrap. */
  loadMenus: (identity: IdentityRecord) => void | Promise<void>
  menusReady: () => boolean
}

export interface InitializeOptions {
  force?: boolean
  loadMenus?: boolean
  identity?: IdentityRecord
}

export interface SessionBootstrapState {
  phase: BootstrapPhase
  identity: IdentityRecord | null
  error: unknown
  progress: number
  menuLoading: boolean
}

export interface SessionBootstrap {
  state: SessionBootstrapState
  readonly phase: BootstrapPhase
  readonly identity: IdentityRecord | null
  readonly error: unknown
  readonly progress: number
  readonly menuLoading: boolean
  initialize: (options?: InitializeOptions) => Promise<IdentityRecord>
  reset: () => void
  markProgress: (n: number) => void
}

export function createSessionBootstrap(deps: SessionBootstrapDeps): SessionBootstrap {
  const state = reactive<SessionBootstrapState>({
    phase: 'idle',
    identity: null,
    error: null,
    progress: 0,
    menuLoading: false,
  })
  let generation = 0
  let inFlight: Promise<IdentityRecord> | null = null
  let inFlightHasMenus = false

  const markProgress = (n: number) => {
    state.progress = Math.max(state.progress, n)
  }

  const initialize = (options: InitializeOptions = {}): Promise<IdentityRecord> => {
    const withMenus = options.loadMenus !== false
    if (!options.force && inFlight) {
      if (!withMenus || inFlightHasMenus) return inFlight
      const chained: Promise<IdentityRecord> = inFlight.then((identity) => {
        if (inFlight === chained) inFlight = null
        return initialize({ identity })
      })
      inFlight = chained
      inFlightHasMenus = true
      const clear = () => {
        if (inFlight === chained) inFlight = null
      }
      chained.then(clear, clear)
      return chained
    }
    if (
      !options.force &&
      (state.phase === 'identity-ready' || state.phase === 'ready') &&
      state.identity &&
      (!withMenus || deps.menusReady())
    ) {
      return Promise.resolve(state.identity)
    }
    if (options.force) {
      generation += 1
      deps.resetMenus()
      inFlight = null
    }
    generation += 1
    const mine = generation
    const reuse = !options.force && (state.phase === 'identity-ready' || state.phase === 'ready') ? state.identity : null
    state.phase = 'loading'
    state.error = null
    state.progress = 0
    state.menuLoading = withMenus

    const stale = () => mine !== generation
    const staleResult = (fresh: IdentityRecord): Promise<IdentityRecord> | IdentityRecord =>
      inFlight && inFlight !== promise ? inFlight : (state.identity ?? fresh)

    const run = async (): Promise<IdentityRecord> => {
      try {
        const identity = options.identity ?? reuse ?? (await deps.loadIdentity())
        if (stale()) return staleResult(identity)
        markProgress(1)
        deps.storeIdentity(identity)
        state.identity = identity
        markProgress(2)
        if (withMenus) {
          await deps.loadMenus(identity)
          if (stale()) return staleResult(identity)
          markProgress(3)
          markProgress(4)
        }
        state.phase = withMenus ? 'ready' : 'identity-ready'
        state.menuLoading = false
        return identity
      } catch (error) {
        if (stale()) {
          if (inFlight && inFlight !== promise) return inFlight
          if (state.identity) return state.identity
          throw error
        }
        state.phase = 'error'
        state.error = error
        state.menuLoading = false
        throw error
      }
    }
    const promise: Promise<IdentityRecord> = run()
    inFlight = promise
    inFlightHasMenus = withMenus
    const clear = () => {
      if (inFlight === promise) inFlight = null
    }
    promise.then(clear, clear)
    return promise
  }

  const reset = () => {
    generation += 1
    inFlight = null
    inFlightHasMenus = false
    state.phase = 'idle'
    state.identity = null
    state.error = null
    state.progress = 0
    state.menuLoading = false
    deps.resetMenus()
  }

  return {
    state,
    get phase() {
      return state.phase
    },
    get identity() {
      return state.identity
    },
    get error() {
      return state.error
    },
    get progress() {
      return state.progress
    },
    get menuLoading() {
      return state.menuLoading
    },
    initialize,
    reset,
    markProgress,
  }
}

/** Where a user who must (or need not) change the initial credentials is sent. */
export function initialCredentialsRedirect(mustChange: boolean, path: string): string | undefined {
  if (mustChange && path !== '/change-initial-credentials') return '/change-initial-credentials'
  if (!mustChange && path === '/change-initial-credentials') return '/workbench'
  return undefined
}
