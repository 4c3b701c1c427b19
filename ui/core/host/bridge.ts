// Page-side client of the desktop host's command bridge.
// The host injects `isDesktopHost`, `__HOST_INTERNALS__` and `__HOST_OS_INTERNALS__`
// before any page script runs; in a plain browser none of them exist.

export interface HostInternals {
  invoke: (cmd: string, args?: unknown, options?: { headers?: Record<string, string> }) => Promise<unknown>
  transformCallback: (callback: (data: any) => void, once?: boolean) => number
  unregisterCallback?: (id: number) => void
}

type HostGlobals = {
  isDesktopHost?: unknown
  __HOST_INTERNALS__?: HostInternals
  __HOST_OS_INTERNALS__?: { platform?: unknown }
}

function hostGlobals(): HostGlobals {
  return globalThis as unknown as HostGlobals
}

/** True exactly when the page runs inside the desktop host. */
export function isDesktopHost(): boolean {
  return hostGlobals().isDesktopHost === true
}

/** The operating-system name given by the host ("windows", "macos", "linux"), else "web". */
export function hostPlatform(): string {
  if (!isDesktopHost()) return 'web'
  const platform = hostGlobals().__HOST_OS_INTERNALS__?.platform
  return typeof platform === 'string' && platform ? platform : 'web'
}

function internals(): HostInternals {
  const value = hostGlobals().__HOST_INTERNALS__
  if (!value || typeof value.invoke !== 'function') {
    throw new Error('desktop host bridge is not available')
  }
  return value
}

/** Calls a host command ("plugin:<plugin>|<command>") and resolves with its answer. */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options?: { headers?: Record<string, string> },
): Promise<T> {
  return (await internals().invoke(cmd, args, options)) as T
}

type ChannelFrame<T> = { message: T; index: number } | { end: true; index: number }

/**
 * A stream of host-to-page messages. The host numbers the messages from 0 and
 * may deliver them out of order; the handler sees them in index order.
 */
export class Channel<T = unknown> {
  readonly id: number
  onmessage: (message: T) => void
  private nextIndex = 0
  private held = new Map<number, ChannelFrame<T>>()
  private closed = false

  constructor(onmessage: (message: T) => void = () => {}) {
    this.onmessage = onmessage
    this.id = internals().transformCallback((frame: ChannelFrame<T>) => this.receive(frame), false)
  }

  private receive(frame: ChannelFrame<T>) {
    if (this.closed || !frame || typeof frame.index !== 'number') return
    this.held.set(frame.index, frame)
    while (this.held.has(this.nextIndex)) {
      const next = this.held.get(this.nextIndex)!
      this.held.delete(this.nextIndex)
      this.nextIndex += 1
      if ('end' in next && next.end) {
        this.close()
        return
      }
      this.onmessage((next as { message: T }).message)
    }
  }

  private close() {
    this.closed = true
    this.held.clear()
    hostGlobals().__HOST_INTERNALS__?.unregisterCallback?.(this.id)
  }

  __HOST_TO_IPC_KEY__(): string {
    return `__CHANNEL__:${this.id}`
  }

  toJSON(): string {
    return this.__HOST_TO_IPC_KEY__()
  }
}

/** Opens an address with the system's handler (desktop) or in the browser. */
export async function openExternal(url: string, options: { sameWindow?: boolean } = {}): Promise<void> {
  if (isDesktopHost()) {
    await invoke('plugin:opener|open_url', { url })
    return
  }
  if (options.sameWindow) {
    window.location.href = url
  } else {
    window.open(url, '_blank', 'noopener')
  }
}
