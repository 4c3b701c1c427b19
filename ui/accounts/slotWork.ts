// What a slot does with picked, dropped or pasted files.
import { ApiError } from '@/core'
import { prepareImage as defaultPrepare, IMAGE_ERRORS } from './images'
import { isSingleScreenshotPurpose, type SlotImage } from './screenshots'
import type { ImagePayload } from './types'

export interface SlotFunctions {
  add: (purpose: string, payloads: ImagePayload[]) => Promise<unknown> | unknown
  replace: (image: SlotImage, payload: ImagePayload) => Promise<unknown> | unknown
}

/**
 * Prepares each file in turn (a failing file shows its message and is skipped);
 * a single purpose keeps only the last picture, replacing the slot's picture.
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
  if (prepared.length === 0) return
  try {
    if (isSingleScreenshotPurpose(purpose)) {
      const last = prepared[prepared.length - 1]
      const existing = current.find((x) => x.purpose === purpose)
      if (existing) await fns.replace(existing, last)
      else await fns.add(purpose, [last])
    } else {
      await fns.add(purpose, prepared)
    }
  } catch (error) {
    // API errors already raised their toast.
    if (!(error instanceof ApiError)) notify(error instanceof Error ? error.message : String(error))
  }
}
