// What a slot does with picked, dropped or pasted files.
import { ApiError, FIELD_LIMITS } from '@/core'
import { prepareImage as defaultPrepare, IMAGE_ERRORS } from './images'
import { isSingleScreenshotPurpose, type SlotImage } from './screenshots'
import type { ImagePayload } from './types'

export interface SlotFunctions {
  add: (purpose: string, payloads: ImagePayload[]) => Promise<unknown> | unknown
  replace: (image: SlotImage, payload: ImagePayload) => Promise<unknown> | unknown
}

/** Pictures an account holds at most, in all its slots (the service refuses more). */
export const MAX_ACCOUNT_PICTURES = FIELD_LIMITS.screenshotsPerAccount.max
export const TOO_MANY_PICTURES = `每个账号最多保存${MAX_ACCOUNT_PICTURES}张截图，请先删除不需要的截图`

/**
 * Prepares each file in turn (a failing file shows its message and is skipped);
 * a single purpose keeps only the last picture, replacing the slot's picture.
 * New pictures beyond the account's cap (`current` holds all its pictures) are
 * left out with a message.
 */
export async function addFilesToSlot(
  purpose: string,
  files: readonly File[],
  current: readonly SlotImage[],
  fns: SlotFunctions,
  notify: (message: string) => void,
  prepare: (file: File) => Promise<ImagePayload> = defaultPrepare,
): Promise<void> {
  const prepared: ImagePayload[] = []
  for (const file of files) {
    try {
      prepared.push(await prepare(file))
    } catch (error) {
      notify(error instanceof Error && error.message ? error.message : IMAGE_ERRORS.unreadable)
    }
  }
  await addPayloadsToSlot(purpose, prepared, current, fns, notify)
}

/** The slot rule for pictures already prepared (the phone sends them so). */
export async function addPayloadsToSlot(
  purpose: string,
  prepared: readonly ImagePayload[],
  current: readonly SlotImage[],
  fns: SlotFunctions,
  notify: (message: string) => void,
): Promise<void> {
  if (prepared.length === 0) return
  const room = Math.max(0, MAX_ACCOUNT_PICTURES - current.length)
  try {
    if (isSingleScreenshotPurpose(purpose)) {
      const last = prepared[prepared.length - 1]
      const existing = current.find((x) => x.purpose === purpose)
      if (existing) await fns.replace(existing, last)
      else if (room > 0) await fns.add(purpose, [last])
      else notify(TOO_MANY_PICTURES)
    } else {
      if (prepared.length > room) notify(TOO_MANY_PICTURES)
      if (room > 0) await fns.add(purpose, prepared.slice(0, room))
    }
  } catch (error) {
    // API errors already raised their toast.
    if (!(error instanceof ApiError)) notify(error instanceof Error ? error.message : String(error))
  }
}
