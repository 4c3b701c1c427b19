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
    await addFilesToSlot(
      'product_detail',
      [file('a'), file('bad'), file('c')],
      [],
      { add, replace: vi.fn() },
      (m) => notes.push(m),
      prepare,
    )
    expect(add).toHaveBeenCalledWith('product_detail', [
      { data: 'a', mimeType: 'image/png' },
      { data: 'c', mimeType: 'image/png' },
    ])
    expect(notes).toEqual(['图片无法读取'])
  })
  it('adds no picture beyond the cap of 30 per account; a single slot still replaces at the cap', async () => {
    const full = Array.from({ length: 28 }, (_, i) => ({ id: `p${i}`, purpose: 'product_detail' }))
    const cases: Array<[string, number, string[][], number]> = [
      // purpose, pictures held, expected add calls (file names), messages
      ['product_detail', 28, [['a', 'c']], 0],
      ['product_detail', 29, [['a']], 1],
      ['product_detail', 30, [], 1],
      ['wallet', 30, [], 1],
    ]
    for (const [purpose, held, calls, messages] of cases) {
      const add = vi.fn()
      const notes: string[] = []
      const current = [...full, { id: 'c', purpose: 'cover' }, { id: 'w', purpose: 'game' }].slice(0, held)
      await addFilesToSlot(purpose, [file('a'), file('c')], current, { add, replace: vi.fn() }, (m) => notes.push(m), prepare)
      expect({ purpose, held, calls: add.mock.calls.map(([, p]) => p.map((x: { data: string }) => x.data)), notes }).toEqual({
        purpose,
        held,
        calls,
        notes: Array(messages).fill('每个账号最多保存30张截图，请先删除不需要的截图'),
      })
    }
    const replace = vi.fn()
    const atCap = [...full, { id: 'c', purpose: 'cover' }, { id: 'w', purpose: 'wallet' }]
    await addFilesToSlot('cover', [file('a')], atCap, { add: vi.fn(), replace }, () => {}, prepare)
    expect(replace).toHaveBeenCalledWith(atCap[28], { data: 'a', mimeType: 'image/png' })
  })

  it('an empty single slot gets the picture added', async () => {
    const add = vi.fn()
    await addFilesToSlot('wallet', [file('a')], [{ id: 'x', purpose: 'cover' }], { add, replace: vi.fn() }, () => {}, prepare)
    expect(add).toHaveBeenCalledWith('wallet', [{ data: 'a', mimeType: 'image/png' }])
  })
})
