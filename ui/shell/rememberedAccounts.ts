// Recently used sign-in names, kept on this computer for 15 days.

export const REMEMBERED_ACCOUNT_KEY = 'account-shop:remembered-account'
export const REMEMBERED_ACCOUNT_TTL = 1296000000
export const REMEMBERED_ACCOUNT_LIMIT = 5

export interface RememberedAccount {
  username: string
  expires: number
}

type StorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>

function defaultStorage(): StorageLike | undefined {
  try {
    return globalThis.localStorage
  } catch {
    return undefined
  }
}

function cleanList(raw: unknown, now: number): RememberedAccount[] {
  const list = Array.isArray(raw) ? raw : raw && typeof raw === 'object' ? [raw] : []
  const result: RememberedAccount[] = []
  for (const entry of list) {
    if (!entry || typeof entry !== 'object') continue
    const { username, expires } = entry as Record<string, unknown>
    if (typeof username !== 'string' || typeof expires !== 'number' || !Number.isFinite(expires)) continue
    if (expires <= now) continue
    result.push({ username, expires })
  }
  return result
}

function parse(storage: StorageLike, now: number): RememberedAccount[] {
  const text = storage.getItem(REMEMBERED_ACCOUNT_KEY)
  if (text == null) return []
  let raw: unknown
  try {
    raw = JSON.parse(text)
  } catch {
    raw = null
  }
  return cleanList(raw, now)
}

function write(storage: StorageLike, list: RememberedAccount[]) {
  if (list.length === 0) storage.removeItem(REMEMBERED_ACCOUNT_KEY)
  else storage.setItem(REMEMBERED_ACCOUNT_KEY, JSON.stringify(list))
}

/** Reads the list, writes the cleaned list back and returns it. Storage errors give an empty list. */
export function readRememberedAccounts(storage = defaultStorage(), now = Date.now()): RememberedAccount[] {
  if (!storage) return []
  try {
    const list = parse(storage, now)
    write(storage, list)
    return list
  } catch {
    return []
  }
}

/** Stores the outcome of a successful sign-in. Storage errors are ignored. */
export function rememberSignIn(username: string, remember: boolean, storage = defaultStorage(), now = Date.now()) {
  if (!storage) return
  let list: RememberedAccount[]
  try {
    list = parse(storage, now)
  } catch {
    list = []
  }
  list = list.filter((entry) => entry.username !== username)
  if (remember) list.unshift({ username, expires: now + REMEMBERED_ACCOUNT_TTL })
  list = list.slice(0, REMEMBERED_ACCOUNT_LIMIT)
  try {
    write(storage, list)
  } catch {
    // ignored: remembering names is a convenience
  }
}

/** Names offered under the user-name field for the typed value. */
export function suggestAccounts(names: string[], typed: string): string[] {
  const term = typed.trim().toLowerCase()
  if (!term || names.includes(typed)) return [...names]
  return names.filter((name) => name.toLowerCase().includes(term))
}
