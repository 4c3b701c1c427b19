// The batch dialog's request and the reading of its outcome.

export type BatchMode = 'edit' | 'price' | 'tags'
export type BatchScope = 'selected' | 'tag'

export const BATCH_TITLES: Record<BatchMode, string> = { edit: '批量修改库存', price: '批量改价', tags: '修改账号标签' }
export const CLEAR_TAG = '__clear'

export interface BatchAccount {
  id?: string
  number?: string
  version?: number
}

export interface BatchResultItem {
  id: string
  number?: string
  success: boolean
  reason?: string
}

/** The request body, or the error shown instead of sending. */
export function buildBatchRequest(
  mode: BatchMode,
  scope: BatchScope,
  accounts: readonly BatchAccount[],
  values: Record<string, any>,
): { body: Record<string, unknown> } | { error: string } {
  const items = accounts.filter((a) => a.id).map((a) => ({ id: a.id!, version: a.version ?? 0 }))
  if (mode === 'price') {
    const priceChange = { mode: String(values.priceMode ?? 'set'), value: String(values.priceValue ?? '').trim() }
    if (scope === 'tag') {
      const tags = (values.distributionTagIds ?? []) as string[]
      if (!tags.length) return { error: '请选择分发标签' }
      return { body: { distributionTagIds: [...tags], priceChange } }
    }
    return { body: { items, priceChange } }
  }
  if (mode === 'tags') {
    const tagMode = String(values.tagMode ?? 'add')
    const tagIds = [...((values.tagIds ?? []) as string[])]
    if (!tagIds.length && tagMode !== 'set') return { error: '请选择账号标签' }
    return { body: { items, tagIds, tagMode } }
  }
  const tag = String(values.distributionTagId ?? '')
  return { body: { items, distributionTagId: tag === CLEAR_TAG ? '' : tag } }
}

export interface BatchOutcome {
  succeeded: number
  failed: { label: string; reason: string }[]
  summary: string
}

export function readBatchOutcome(items: readonly BatchResultItem[], snapshot: readonly BatchAccount[]): BatchOutcome {
  if (!items.length) return { succeeded: 0, failed: [], summary: '所选分发标签下没有可改价的账号' }
  const succeeded = items.filter((i) => i.success).length
  const failed = items
    .filter((i) => !i.success)
    .map((i) => ({ label: i.number || snapshot.find((a) => a.id === i.id)?.number || i.id, reason: i.reason || '修改失败' }))
  const summary = `成功 ${succeeded} 个` + (failed.length ? `，失败 ${failed.length} 个` : '')
  return { succeeded, failed, summary }
}
