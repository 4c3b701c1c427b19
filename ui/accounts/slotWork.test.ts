import { describe, expect, it, vi } from 'vitest'
import { addFilesToSlot } from './slotWork'

const file = (name: string) => new File(['x'], name, { type: 'image/png' })
const prepare = async (f: File) => {
  if (f.name.startsWith('bad')) throw new Error('图片无法读取')
  return { data: f.name, mimeType: 'image/png' }
}

describe('adding files to a slot', () => {
  it('a single slot keeps only the last picture and replaces the existing one', async () => {
    const add = vi.fn()
    const replace = vi.fn()
    const existing = { id: 'old', purpose: 'cover' }
    await addFilesToSlot('cover', [file('a'), file('b'), file('c')], [existing], { add, replace }, () => {}, prepare)
    expect(add).not.toHaveBeenCalled()
    expect(replace).toHaveBeenCalledWith(existing, { data: 'c', mimeType: 'image/png' })
  })
  it('a multiple slot adds every prepared picture in order; failures are reported and skipped', async () => {
    const add = vi.fn()
    const notes: string[] = []
    await addFilesToSlot('product_detail', [file('a'), file('bad'), file('c')], [], { add, replace: vi.fn() }, (m) => notes.push(m), prepare)
    expect(add).toHaveBeenCalledWith('product_detail', [
      { data: 'a', mimeType: 'image/png' },
      { data: 'c', mimeType: 'image/png' },
    ])
    expect(notes).toEqual(['图片无法读取'])
  })
  it('an empty single slot gets the picture added', async () => {
    const add = vi.fn()
    await addFilesToSlot('wallet', [file('a')], [{ id: 'x', purpose: 'cover' }], { add, replace: vi.fn() }, () => {}, prepare)
    expect(add).toHaveBeenCalledWith('wallet', [{ data: 'a', mimeType: 'image/png' }])
  })
})
