// Screenshot slots of an account and the pure list operations shared by the
// saved-account manager and the editor's in-memory draft pictures.
import { SCREENSHOT_PURPOSE_ENTRIES } from '@/core'

export type TileShape = 'wide' | 'tall' | 'custom'

export interface ScreenshotSlot {
  purpose: string
  label: string
  multiple: boolean
  shape: TileShape
}

// Labels, slot membership and single/multiple come from the shared vocabulary; the
// tile shapes are this page's own.
const entry = (purpose: string) => SCREENSHOT_PURPOSE_ENTRIES.find((e) => e.purpose === purpose)!
const slot = (purpose: string, shape: TileShape): ScreenshotSlot => {
  const e = entry(purpose) as { label: string; single?: boolean }
  return { purpose, label: e.label, multiple: !e.single, shape }
}
const SHAPES: Readonly<Record<string, TileShape>> = { cover: 'wide', product_detail: 'wide', game: 'custom' }

export const SCREENSHOT_PURPOSES: readonly ScreenshotSlot[] = SCREENSHOT_PURPOSE_ENTRIES.filter(
  (e) => 'slot' in e && e.slot && e.purpose !== 'game',
).map((e) => slot(e.purpose, SHAPES[e.purpose] ?? 'tall'))

export const CUSTOM_SCREENSHOT_SLOT: ScreenshotSlot = slot('game', 'custom')

export const SCREENSHOT_PURPOSE_LABELS: Record<string, string> = Object.fromEntries(
  [...SCREENSHOT_PURPOSES, CUSTOM_SCREENSHOT_SLOT].map((s) => [s.purpose, s.label]),
)

/** Read-only groups of generated pictures in the account detail. */
export const GENERATED_SCREENSHOT_GROUPS = [
  { purpose: 'attribute', label: entry('attribute').label, note: '在游戏资料中维护' },
  { purpose: 'platform_profile', label: entry('platform_profile').label, note: '业务流程生成，不可修改' },
  { purpose: 'sale_receipt', label: entry('sale_receipt').label, note: '业务流程生成，不可修改' },
] as const

export const TILE_SIZES: Record<TileShape, { width: number; height: number }> = {
  wide: { width: 192, height: 144 },
  tall: { width: 112, height: 144 },
  custom: { width: 160, height: 112 },
}

export const ACCEPTED_IMAGE_TYPES = 'image/png,image/jpeg,image/webp,image/heic,image/heif'

export function isSingleScreenshotPurpose(purpose: string): boolean {
  return SCREENSHOT_PURPOSES.some((s) => s.purpose === purpose && !s.multiple)
}

export function slotOf(purpose: string): ScreenshotSlot | undefined {
  return purpose === 'game' ? CUSTOM_SCREENSHOT_SLOT : SCREENSHOT_PURPOSES.find((s) => s.purpose === purpose)
}

export interface SlotImage {
  id: string
  purpose: string
  src?: string
}

/** Only pictures whose purpose has a slot label take part in the slots. */
export function slotImages<T extends { purpose: string }>(list: readonly T[]): T[] {
  return list.filter((s) => s.purpose in SCREENSHOT_PURPOSE_LABELS)
}

/** Index of the nearest earlier picture of the same purpose, or -1. */
export function previousOfPurpose(list: readonly { id: string; purpose: string }[], id: string): number {
  const at = list.findIndex((s) => s.id === id)
  if (at < 0) return -1
  for (let i = at - 1; i >= 0; i--) if (list[i].purpose === list[at].purpose) return i
  return -1
}

/**
 * The id order after moving `id` one place forward within its purpose: it
 * swaps with the nearest earlier picture of the same purpose in the whole list.
 * Nothing when it is already the first of its purpose.
 */
export function movedOrder(list: readonly { id: string; purpose: string }[], id: string): string[] | null {
  const prev = previousOfPurpose(list, id)
  if (prev < 0) return null
  const ids = list.map((s) => s.id)
  const at = ids.indexOf(id)
  ;[ids[prev], ids[at]] = [ids[at], ids[prev]]
  return ids
}

/** `ids` with `oldId` replaced by `newId` in place. */
export function replacedOrder(ids: readonly string[], oldId: string, newId: string): string[] {
  return ids.map((x) => (x === oldId ? newId : x))
}

export function canMove(list: readonly { id: string; purpose: string }[], id: string): boolean {
  return previousOfPurpose(list, id) >= 0
}

// ---- draft pictures held in memory by a new account's form ----

export interface DraftImage extends SlotImage {
  data: string
  mimeType: string
  src: string
}

export function draftAdd(list: DraftImage[], images: DraftImage[]): DraftImage[] {
  return [...list, ...images]
}

/** A new picture of the same purpose takes the old one's place. */
export function draftReplace(list: DraftImage[], oldId: string, image: DraftImage): DraftImage[] {
  return list.map((x) => (x.id === oldId ? { ...image, purpose: x.purpose } : x))
}

export function draftRemove(list: DraftImage[], id: string): DraftImage[] {
  return list.filter((x) => x.id !== id)
}

export function draftMove(list: DraftImage[], id: string): DraftImage[] {
  const prev = previousOfPurpose(list, id)
  if (prev < 0) return list
  const next = [...list]
  const at = next.findIndex((x) => x.id === id)
  ;[next[prev], next[at]] = [next[at], next[prev]]
  return next
}
