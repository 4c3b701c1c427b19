import { describe, expect, it } from 'vitest'
import {
  REMEMBERED_ACCOUNT_KEY,
  REMEMBERED_ACCOUNT_TTL,
  readRememberedAccounts,
  rememberSignIn,
  suggestAccounts,
} from './rememberedAccounts'

function memoryStorage(initial?: string) {
  const data = new Map<string, string>()
  if (initial !== undefined) data.set(REMEMBERED_ACCOUNT_KEY, initial)
  return {
    data,
    getItem: (k: string) => data.get(k) ?? null,
    setItem: (k: string, v: string) => void data.set(k, v),
    removeItem: (k: string) => void data.delete(k),
  }
}

describe('remembered sign-in names', () => {
  it('keeps the five latest names, newest first', () => {
    const storage = memoryStorage()
    for (let i = 1; i <= 6; i++) rememberSignIn(`user${i}`, true, storage, 1000 * i)
    expect(readRememberedAccounts(storage, 7000).map((e) => e.username)).toEqual(['user6', 'user5', 'user4', 'user3', 'user2'])
    // a repeat sign-in moves the name to the front without a duplicate
    rememberSignIn('user3', true, storage, 8000)
    expect(readRememberedAccounts(storage, 8000).map((e) => e.username)).toEqual(['user3', 'user6', 'user5', 'user4', 'user2'])
  })

  it('drops expired and malformed entries on read and removes an empty key', () => {
    const now = 5_000_000_000
    const storage = memoryStorage(
      JSON.stringify([
        { username: 'fresh', expires: now + 1 },
        { username: 'old', expires: now },
        { username: 42, expires: now + 10 },
        { username: 'noexpiry' },
        'junk',
      ]),
    )
    expect(readRememberedAccounts(storage, now)).toEqual([{ username: 'fresh', expires: now + 1 }])
    expect(JSON.parse(storage.data.get(REMEMBERED_ACCOUNT_KEY)!)).toHaveLength(1)
    expect(readRememberedAccounts(storage, now + 2)).toEqual([])
    expect(storage.data.has(REMEMBERED_ACCOUNT_KEY)).toBe(false)
  })

  it('reads a single stored object as a list of one, and garbage as nothing', () => {
    expect(readRememberedAccounts(memoryStorage('{"username":"solo","expires":99}'), 1)).toEqual([{ username: 'solo', expires: 99 }])
    expect(readRememberedAccounts(memoryStorage('{not json'), 1)).toEqual([])
  })

  it('forgets a name signed in with "remember" off, and stores 15 days of life', () => {
    const storage = memoryStorage()
    rememberSignIn('alice', true, storage, 100)
    expect(readRememberedAccounts(storage, 100)[0].expires).toBe(100 + REMEMBERED_ACCOUNT_TTL)
    rememberSignIn('bob', true, storage, 200)
    rememberSignIn('alice', false, storage, 300)
    expect(readRememberedAccounts(storage, 300).map((e) => e.username)).toEqual(['bob'])
    // 15 days later the entry is gone
    expect(readRememberedAccounts(storage, 200 + REMEMBERED_ACCOUNT_TTL)).toEqual([])
  })

  it('survives a storage that throws', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied')
      },
      setItem: () => {
        throw new Error('denied')
      },
      removeItem: () => {
        throw new Error('denied')
      },
    }
    expect(readRememberedAccounts(broken, 1)).toEqual([])
    expect(() => rememberSignIn('x', true, broken, 1)).not.toThrow()
  })

  it.each([
    ['', ['Alice', 'bob.Lee', 'carol']],
    ['LE', ['bob.Lee']],
    ['  a ', ['Alice', 'carol']],
    ['carol', ['Alice', 'bob.Lee', 'carol']],
    ['zz', []],
  ])('suggests for %j', (typed, expected) => {
    expect(suggestAccounts(['Alice', 'bob.Lee', 'carol'], typed)).toEqual(expected)
  })
})
