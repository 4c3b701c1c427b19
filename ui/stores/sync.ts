// Starting inventory synchronisations for several stores, one request after another.
import type { SyncStore } from './api'
import { storePickerName } from './display'

export interface SyncOutcome {
  started: { store: SyncStore; code: string }[]
  failed: { store: SyncStore; message: string }[]
}

/** A store can be chosen when it is on, its platform is on and it is signed in. */
export function syncBlocker(s: SyncStore): string {
  if (!s.channelEnabled) return '平台已停用'
  if (!s.enabled) return '店铺已停用'
  if (s.connectionStatus === 'expired') return '登录已失效'
  if (s.connectionStatus !== 'verified') return '未登录'
  if (s.syncStatus === '排队' || s.syncStatus === '执行中') return '同步中'
  return ''
}

export async function startSyncs(stores: SyncStore[], start: (id: string) => Promise<{ code: string }>): Promise<SyncOutcome> {
  const out: SyncOutcome = { started: [], failed: [] }
  for (const store of stores) {
    try {
      const r = await start(store.id)
      out.started.push({ store, code: r.code })
    } catch (error) {
      const message =
        error && typeof error === 'object' && 'message' in error ? String((error as { message: unknown }).message) : '发起失败'
      out.failed.push({ store, message })
    }
  }
  return out
}

/** "k 个店铺未能发起同步" with the lines "店铺：原因" joined by "；". */
export function failureText(failed: SyncOutcome['failed']): { title: string; description: string } {
  return {
    title: `${failed.length} 个店铺未能发起同步`,
    description: failed.map((f) => `${storePickerName(f.store)}：${f.message}`).join('；'),
  }
}
