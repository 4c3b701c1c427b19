// Reading picked pictures as data URLs; late reads are dropped by generation numbers.

export const ICON_MAX_BYTES = 2_097_152
export const COVER_MAX_BYTES = 5_242_880

/** Message refusing an icon file, or ''. */
export function iconFileError(file: { type: string; size: number }): string {
  return (file.type === 'image/png' || file.type === 'image/jpeg') && file.size <= ICON_MAX_BYTES ? '' : '请选择2MiB以内的PNG或JPEG图片'
}

/** Message refusing a cover file, or ''. */
export function coverFileError(file: { type: string; size: number }): string {
  if (!['image/png', 'image/jpeg', 'image/webp'].includes(file.type)) return '请选择PNG、JPEG或WebP图片'
  if (file.size > COVER_MAX_BYTES) return '图片超过5MiB，无法上传'
  return ''
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('read')))
    reader.onerror = () => reject(reader.error ?? new Error('read'))
    reader.readAsDataURL(file)
  })
}

/** A picker's read state: `bump` drops reads still running. */
export function createPictureReader() {
  let generation = 0
  let busy = false
  return {
    get busy() {
      return busy
    },
    bump() {
      generation++
      busy = false
    },
    /** Reads the file; answers the data URL, or null when the read became stale. */
    async read(file: Blob): Promise<string | null> {
      const mine = ++generation
      busy = true
      try {
        const url = await readAsDataUrl(file)
        return mine === generation ? url : null
      } finally {
        if (mine === generation) busy = false
      }
    },
  }
}
