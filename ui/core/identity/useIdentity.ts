import { runWithToast } from '../api/client'
import { getCurrentIdentityApi } from './authApi'
import { emptyIdentity, hasPermission, makeIdentityState, replaceIdentity, type IdentityRecord } from './identity'

export interface CreatedRecord {
  createdBy?: unknown
}

interface IdentityStore {
  identity: IdentityRecord
  can: (key: string) => boolean
  canEdit: (record: CreatedRecord | null | undefined, key?: string) => boolean
  loadIdentity: () => Promise<void>
  reset: () => void
  setIdentity: (next: IdentityRecord) => void
}

let store: IdentityStore | null = null

function createStore(): IdentityStore {
  const identity = makeIdentityState()
  let generation = 0

  const can = (key: string) => hasPermission(identity, key)

  // A record counts as the user's own only when both ids are non-empty and equal:
  // records without a creator are never editable by non-administrators.
  const canEdit = (record: CreatedRecord | null | undefined, key = 'account.edit') => {
    if (!can(key)) return false
    if (identity.isAdmin) return true
    const createdBy = record?.createdBy
    const actorId = identity.actorId ?? ''
    return typeof createdBy === 'string' && createdBy !== '' && actorId !== '' && createdBy === actorId
  }

  const setIdentity = (next: IdentityRecord) => replaceIdentity(identity, next)

  const loadIdentity = async () => {
    const mine = generation
    await runWithToast(async () => {
      const next = await getCurrentIdentityApi()
      if (mine === generation) setIdentity(next)
    })
  }

  const reset = () => {
    generation += 1
    setIdentity(emptyIdentity())
  }

  return { identity, can, canEdit, loadIdentity, reset, setIdentity }
}

/** The shared identity of the interface. */
export function useIdentity(): IdentityStore {
  if (!store) store = createStore()
  return store
}

export function resetIdentity() {
  useIdentity().reset()
}
