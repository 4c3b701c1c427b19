// Picture preparation before upload, data URLs, clipboard copy and the image
// files of a drop or paste.
import type { ImagePayload } from './types'

export const MAX_IMAGE_BYTES = 5_242_880
export const MAX_IMAGE_SIDE = 2560
export const PASS_THROUGH_TYPES = ['image/png', 'image/jpeg', 'image/webp']

export const IMAGE_ERRORS = {
  unreadable: '图片无法读取',
  convert: '图片转换失败',
  tooLarge: '图片过大，请裁剪后再上传',
  clipboard: '当前地址不支持复制图片，请用 localhost 或 HTTPS 打开',
} as const

export interface DecodedImage {
  width: number
  height: number
  /** Draws the picture onto a canvas of the given size and encodes it. */
  encode(width: number, height: number, type: string, quality: number | undefined, fillWhite: boolean): Promise<Blob | null>
  release(): void
}

export interface ImageEngine {
  decode(blob: Blob): Promise<DecodedImage>
  readDataUrl(blob: Blob): Promise<string>
}

/** Size of the redrawn picture: the longer side at most `limit`, rounded. */
export function scaledSize(width: number, height: number, limit = MAX_IMAGE_SIDE): { width: number; height: number } {
  const factor = Math.min(1, limit / Math.max(width, height))
  return { width: Math.round(width * factor), height: Math.round(height * factor) }
}

export function dataUrlPayload(dataUrl: string, mimeType: string): ImagePayload {
  const comma = dataUrl.indexOf(',')
  return { data: comma < 0 ? '' : dataUrl.slice(comma + 1), mimeType }
}

export async function prepareImageWith(file: Blob, engine: ImageEngine): Promise<ImagePayload> {
  let chosen: Blob = file
  if (!(PASS_THROUGH_TYPES.includes(file.type) && file.size <= MAX_IMAGE_BYTES)) {
    let decoded: DecodedImage
    try {
      decoded = await engine.decode(file)
    } catch {
      throw new Error(IMAGE_ERRORS.unreadable)
    }
    try {
      const { width, height } = scaledSize(decoded.width, decoded.height)
      let out = await decoded.encode(width, height, 'image/jpeg', 0.88, true)
      if (!out) throw new Error(IMAGE_ERRORS.convert)
      if (out.size > MAX_IMAGE_BYTES) {
        out = await decoded.encode(width, height, 'image/jpeg', 0.7, true)
        if (!out) throw new Error(IMAGE_ERRORS.convert)
        if (out.size > MAX_IMAGE_BYTES) throw new Error(IMAGE_ERRORS.tooLarge)
      }
      chosen = out
    } finally {
      decoded.release()
    }
  }
  const url = await engine.readDataUrl(chosen)
  return dataUrlPayload(url, chosen.type)
}

function readDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(String(reader.result ?? ''))
    reader.onerror = () => reject(new Error(IMAGE_ERRORS.unreadable))
    reader.readAsDataURL(blob)
  })
}

/** The browser's engine: decode through an object URL, redraw on a canvas. */
export const browserImageEngine: ImageEngine = {
  decode(blob) {
    return new Promise((resolve, reject) => {
      const url = URL.createObjectURL(blob)
      const img = new Image()
      img.onload = () =>
        resolve({
          width: img.naturalWidth,
          height: img.naturalHeight,
          encode(width, height, type, quality, fillWhite) {
            const canvas = document.createElement('canvas')
            canvas.width = width
            canvas.height = height
            const ctx = canvas.getContext('2d')
            if (!ctx) return Promise.resolve(null)
            if (fillWhite) {
              ctx.fillStyle = '#ffffff'
              ctx.fillRect(0, 0, width, height)
            }
            ctx.drawImage(img, 0, 0, width, height)
            return new Promise((done) => canvas.toBlob((b) => done(b), type, quality))
          },
          release() {
            URL.revokeObjectURL(url)
          },
        })
      img.onerror = () => {
        URL.revokeObjectURL(url)
        reject(new Error(IMAGE_ERRORS.unreadable))
      }
      img.src = url
    })
  },
  readDataUrl,
}

export function prepareImage(file: Blob): Promise<ImagePayload> {
  return prepareImageWith(file, browserImageEngine)
}

export function imageDataUrl(payload: ImagePayload): string {
  return `data:${payload.mimeType};base64,${payload.data}`
}

/** Image files of a drop or paste (types beginning with "image/"). */
export function imageFilesOf(data: DataTransfer | null | undefined): File[] {
  if (!data) return []
  return Array.from(data.files ?? []).filter((f) => f.type.startsWith('image/'))
}

export async function copyImageToClipboard(url: string): Promise<void> {
  const ClipboardItemCtor = (globalThis as { ClipboardItem?: typeof ClipboardItem }).ClipboardItem
  if (!ClipboardItemCtor || !navigator.clipboard?.write) throw new Error(IMAGE_ERRORS.clipboard)
  const blob = await (await fetch(url)).blob()
  let png: Blob | null = blob
  if (blob.type !== 'image/png') {
    const decoded = await browserImageEngine.decode(blob)
    try {
      const { width, height } = scaledSize(decoded.width, decoded.height)
      png = await decoded.encode(width, height, 'image/png', undefined, false)
    } finally {
      decoded.release()
    }
    if (!png) throw new Error(IMAGE_ERRORS.convert)
  }
  await navigator.clipboard.write([new ClipboardItemCtor({ 'image/png': png })])
}
