import { describe, expect, it } from 'vitest'
import { prepareImageWith, scaledSize, dataUrlPayload, type ImageEngine } from './images'

function engine(width: number, height: number, sizes: Array<number | null>) {
  const calls: Array<{ width: number; height: number; type: string; quality?: number; fill: boolean }> = []
  const e: ImageEngine = {
    async decode(blob) {
      if (blob.type === 'image/heic-broken') throw new Error('x')
      return {
        width,
        height,
        async encode(w, h, type, quality, fill) {
          calls.push({ width: w, height: h, type, quality, fill })
          const size = sizes.shift()
          return size == null ? null : new Blob([new Uint8Array(size)], { type })
        },
        release() {},
      }
    },
    async readDataUrl(blob) {
      return `data:${blob.type};base64,QUJD`
    },
  }
  return { e, calls }
}

const MB = 1024 * 1024

describe('prepareImage', () => {
  it('passes small PNG, JPEG and WebP files unchanged', async () => {
    const { e, calls } = engine(100, 100, [])
    const out = await prepareImageWith(new Blob([new Uint8Array(4 * MB)], { type: 'image/png' }), e)
    expect(out).toEqual({ data: 'QUJD', mimeType: 'image/png' })
    expect(calls).toHaveLength(0)
  })
  it('redraws a large PNG as JPEG with the longer side at most 2560 px', async () => {
    const { e, calls } = engine(5120, 2000, [3 * MB])
    const out = await prepareImageWith(new Blob([new Uint8Array(6 * MB)], { type: 'image/png' }), e)
    expect(out.mimeType).toBe('image/jpeg')
    expect(calls).toEqual([{ width: 2560, height: 1000, type: 'image/jpeg', quality: 0.88, fill: true }])
  })
  it('retries at 0.7, then fails as too large', async () => {
    const twice = engine(1000, 1000, [6 * MB, 4 * MB])
    await prepareImageWith(new Blob(['x'], { type: 'image/heic' }), twice.e)
    expect(twice.calls.map((c) => c.quality)).toEqual([0.88, 0.7])
    const never = engine(1000, 1000, [6 * MB, 6 * MB])
    await expect(prepareImageWith(new Blob(['x'], { type: 'image/heic' }), never.e)).rejects.toThrow('图片过大，请裁剪后再上传')
  })
  it('names unreadable and unconvertible pictures', async () => {
    const { e } = engine(10, 10, [null])
    await expect(prepareImageWith(new Blob(['x'], { type: 'image/heic-broken' }), e)).rejects.toThrow('图片无法读取')
    await expect(prepareImageWith(new Blob(['x'], { type: 'image/bmp' }), e)).rejects.toThrow('图片转换失败')
  })
  it('helpers', () => {
    expect(scaledSize(1000, 500)).toEqual({ width: 1000, height: 500 })
    expect(scaledSize(3000, 4000)).toEqual({ width: 1920, height: 2560 })
    expect(dataUrlPayload('nocomma', 'image/png').data).toBe('')
  })
})
