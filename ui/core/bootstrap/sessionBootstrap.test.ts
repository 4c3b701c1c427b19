import { describe, expect, it, vi } from 'vitest'
import type { IdentityRecord } from '../identity/identity'
import { createSessionBootstrap, initialCredentialsRedirect, type SessionBootstrapDeps } from './sessionBootstrap'

const who = (username: string): IdentityRecord => ({ username, isAdmin: false, roles: [] })

function deferred<T>() {
  let resolve!: (v: T) => void
  let reject!: (e: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

function setup() {
  const loads: Array<ReturnType<typeof deferred<IdentityRecord>>> = []
  let ready = false
  const stored: string[] = []
  const deps: SessionBootstrapDeps = {
    loadIdentity: vi.fn(() => {
      const d = deferred<IdentityRecord>()
      loads.push(d)
      return d.promise
    }),
    storeIdentity: (i) => stored.push(i.username),
    resetMenus: vi.fn(() => {
      ready = false
    }),
    loadMenus: vi.fn(() => {
      ready = true
    }),
    menusReady: () => ready,
  }
  return { bootstrap: createSessionBootstrap(deps), deps, loads, stored }
}

describe('session bootstrap', () => {
  it('walks the phases and progress, and reuses a loaded identity', async () => {
    const { bootstrap, deps, loads } = setup()
    expect(bootstrap.phase).toBe('idle')
    const first = bootstrap.initialize({ loadMenus: false })
    expect(bootstrap.phase).toBe('loading')
    expect(bootstrap.menuLoading).toBe(false)
    loads[0].resolve(who('a'))
    await first
    expect(bootstrap.phase).toBe('identity-ready')
    expect(bootstrap.progress).toBe(2)
    await bootstrap.initialize({ loadMenus: false })
    expect(deps.loadIdentity).toHaveBeenCalledTimes(1)
    const withMenus = bootstrap.initialize()
    expect(bootstrap.menuLoading).toBe(true)
    expect((await withMenus).username).toBe('a')
    expect(deps.loadIdentity).toHaveBeenCalledTimes(1)
    expect(bootstrap.phase).toBe('ready')
    expect(bootstrap.progress).toBe(4)
  })

  it('shares a load in flight and chains the menus onto an identity-only load', async () => {
    const { bootstrap, deps, loads } = setup()
    const a = bootstrap.initialize({ loadMenus: false })
    const b = bootstrap.initialize({ loadMenus: false })
    expect(b).toBe(a)
    const c = bootstrap.initialize()
    expect(bootstrap.initialize()).toBe(c)
    loads[0].resolve(who('a'))
    await c
    expect(deps.loadIdentity).toHaveBeenCalledTimes(1)
    expect(deps.loadMenus).toHaveBeenCalledTimes(1)
    expect(bootstrap.phase).toBe('ready')
  })

  it('drops a late answer after a forced initialize or a reset', async () => {
    const { bootstrap, loads, stored } = setup()
    const old = bootstrap.initialize()
    const fresh = bootstrap.initialize({ force: true })
    loads[1].resolve(who('new'))
    await fresh
    loads[0].resolve(who('old'))
    expect((await old).username).toBe('new')
    expect(stored).toEqual(['new'])
    expect(bootstrap.identity!.username).toBe('new')

    const late = bootstrap.initialize({ force: true })
    bootstrap.reset()
    loads[2].resolve(who('late'))
    expect((await late).username).toBe('late')
    expect(stored).toEqual(['new'])
    expect(bootstrap.phase).toBe('idle')
  })

  it('a failure of the current load sets the error phase', async () => {
    const { bootstrap, loads } = setup()
    const p = bootstrap.initialize()
    loads[0].reject(new Error('down'))
    await expect(p).rejects.toThrow('down')
    expect(bootstrap.phase).toBe('error')
    expect(bootstrap.menuLoading).toBe(false)
    expect((bootstrap.error as Error).message).toBe('down')
  })

  it('initialCredentialsRedirect', () => {
    expect(initialCredentialsRedirect(true, '/accounts')).toBe('/change-initial-credentials')
    expect(initialCredentialsRedirect(true, '/change-initial-credentials')).toBeUndefined()
    expect(initialCredentialsRedirect(false, '/change-initial-credentials')).toBe('/workbench')
    expect(initialCredentialsRedirect(false, '/accounts')).toBeUndefined()
  })
})
