// Drafts of the account entry dialog and the ordered save of all drafts.
import { ApiError, newIdempotencyKey } from '@/core'
import type { ImagePayload } from './types'

export interface Draft {
  /** Tab key. */
  id: string
  /** Idempotency-Key of this draft's creation; fixed for the draft's life. */
  key: string
  preset: Record<string, unknown>
  seq: number
}

export function makeDraft(seq: number, preset: Record<string, unknown> = {}): Draft {
  return { id: newIdempotencyKey(), key: newIdempotencyKey(), preset, seq }
}

/** The draft that becomes active after removing the one at `index`: the next, else the previous. */
export function activeAfterRemoval(drafts: readonly Draft[], index: number): string | undefined {
  const rest = drafts.filter((_, i) => i !== index)
  return (rest[index] ?? rest[index - 1])?.id
}

export interface DraftForm {
  collect: () => Record<string, unknown> | undefined
  pendingImages: () => Array<ImagePayload & { purpose: string }>
  snapshot: () => Record<string, string | undefined>
}

export interface SaveDeps {
  formOf: (draft: Draft) => DraftForm | undefined
  create: (values: Record<string, unknown>, key: string) => Promise<{ id: string }>
  upload: (accountId: string, image: ImagePayload & { purpose: string }) => Promise<unknown>
  /** Shows a failure that the API client did not show already. */
  report: (error: unknown) => void
}

export type SaveOutcome =
  | { kind: 'invalid'; draft: Draft }
  | {
      kind: 'done'
      savedIds: string[]
      remaining: Draft[]
      pictureFailures: number
      snapshot: Record<string, string | undefined>
    }

/**
 * Collects every draft in tab order (the first invalid one stops everything),
 * then creates the accounts one after another, each followed by its pictures.
 * Failed drafts stay; pictures that fail are only counted.
 */
export async function saveDrafts(drafts: readonly Draft[], deps: SaveDeps): Promise<SaveOutcome> {
  const collected: Array<{ draft: Draft; values: Record<string, unknown>; images: Array<ImagePayload & { purpose: string }> }> = []
  for (const draft of drafts) {
    const form = deps.formOf(draft)
    const values = form?.collect()
    if (!form || !values) return { kind: 'invalid', draft }
    collected.push({ draft, values, images: form.pendingImages() })
  }
  const lastForm = deps.formOf(drafts[drafts.length - 1])
  const snapshot = lastForm?.snapshot() ?? {}
  const savedIds: string[] = []
  const remaining: Draft[] = []
  let pictureFailures = 0
  for (const { draft, values, images } of collected) {
    let id: string
    try {
      id = (await deps.create(values, draft.key)).id
    } catch (error) {
      if (!(error instanceof ApiError)) deps.report(error)
      remaining.push(draft)
      continue
    }
    savedIds.push(id)
    for (const image of images) {
      try {
        await deps.upload(id, image)
      } catch {
        pictureFailures += 1
      }
    }
  }
  return { kind: 'done', savedIds, remaining, pictureFailures, snapshot }
}

export function partialSaveWarning(saved: number, remaining: number): string {
  return `已保存 ${saved} 个账号，${remaining} 个保存失败，请修改后重试`
}

export function pictureFailureWarning(n: number): string {
  return `账号已保存，${n} 张图片上传失败，可在账号详情补传`
}

/** Alt+N: not composing, no Meta, Ctrl or Shift, the physical key N. */
export function isEntryShortcut(
  event: Pick<KeyboardEvent, 'altKey' | 'metaKey' | 'ctrlKey' | 'shiftKey' | 'isComposing' | 'code'>,
): boolean {
  return event.altKey && !event.metaKey && !event.ctrlKey && !event.shiftKey && !event.isComposing && event.code === 'KeyN'
}

/** Ctrl or ⌘ with Enter, outside an input method. */
export function isSaveShortcut(event: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'isComposing'>): boolean {
  return event.key === 'Enter' && (event.ctrlKey || event.metaKey) && !event.isComposing
}

/** Whether another dialog or alert dialog is open in the page. */
export function anotherDialogOpen(root: ParentNode = document): boolean {
  return !!root.querySelector('[role="dialog"][data-state="open"], [role="alertdialog"][data-state="open"]')
}
