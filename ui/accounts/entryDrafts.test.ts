// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { ApiError } from '@/core'
import {
  activeAfterRemoval,
  anotherDialogOpen,
  isEntryShortcut,
  makeDraft,
  partialSaveWarning,
  saveDrafts,
  type Draft,
} from './entryDrafts'

function forms(valid: Record<number, boolean>, images: Record<number, number> = {}) {
  return (d: Draft) => ({
    collect: () => (valid[d.seq] === false ? undefined : { loginAccount: `l${d.seq}` }),
    pendingImages: () => Array.from({ length: images[d.seq] ?? 0 }, () => ({ data: 'x', mimeType: 'image/png', purpose: 'cover' })),
    snapshot: () => ({ gameId: `g${d.seq}` }),
  })
}

describe('saving drafts', () => {
  it('stops before any call when a draft does not validate', async () => {
    const drafts = [makeDraft(1), makeDraft(2)]
    const create = vi.fn()
    const out = await saveDrafts(drafts, { formOf: forms({ 2: false }), create, upload: vi.fn(), report: vi.fn() })
    expect(out).toEqual({ kind: 'invalid', draft: drafts[1] })
    expect(create).not.toHaveBeenCalled()
  })

  it('saves the others when the second of three fails, in order, with each draft key and its pictures after it', async () => {
    const drafts = [makeDraft(1), makeDraft(2), makeDraft(3)]
    const calls: string[] = []
    const create = vi.fn(async (values: Record<string, unknown>, key: string) => {
      calls.push(`create ${values.loginAccount}`)
      if (values.loginAccount === 'l2') throw new ApiError(409, 'ACCOUNT_DUPLICATE', '重复')
      return { id: `id-${key.slice(0, 4)}` }
    })
    const upload = vi.fn(async (id: string) => {
      calls.push(`upload ${id}`)
      if (calls.length === 3) throw new Error('网络错误')
    })
    const report = vi.fn()
    const out = await saveDrafts(drafts, { formOf: forms({}, { 1: 2, 3: 1 }), create, upload, report })
    if (out.kind !== 'done') throw new Error('expected done')
    expect(out.savedIds).toHaveLength(2)
    expect(out.remaining).toEqual([drafts[1]])
    expect(out.pictureFailures).toBe(1)
    expect(out.snapshot).toEqual({ gameId: 'g3' })
    expect(calls.map((c) => c.split(' ')[0])).toEqual(['create', 'upload', 'upload', 'create', 'create', 'upload'])
    expect(create.mock.calls.map((c) => c[1])).toEqual(drafts.map((d) => d.key))
    expect(report).not.toHaveBeenCalled() // the API client already showed it
    expect(partialSaveWarning(2, 1)).toBe('已保存 2 个账号，1 个保存失败，请修改后重试')
  })

  it('reports failures that happen before any request (encryption)', async () => {
    const report = vi.fn()
    const out = await saveDrafts([makeDraft(1)], {
      formOf: forms({}),
      create: async () => {
        throw new Error('JWE 公钥响应无效')
      },
      upload: vi.fn(),
      report,
    })
    expect(out).toMatchObject({ kind: 'done', savedIds: [] })
    expect(report).toHaveBeenCalledOnce()
  })
})

describe('drafts and keys', () => {
  it('picks the next tab, else the previous, after removal; every draft has its own key', () => {
    const d = [makeDraft(1), makeDraft(2), makeDraft(3)]
    expect(activeAfterRemoval(d, 1)).toBe(d[2].id)
    expect(activeAfterRemoval(d, 2)).toBe(d[1].id)
    expect(new Set(d.map((x) => x.key)).size).toBe(3)
  })
  it('Alt+N only, and not over another open dialog', () => {
    const ev = (o: Partial<KeyboardEvent>) => ({
      altKey: true,
      metaKey: false,
      ctrlKey: false,
      shiftKey: false,
      isComposing: false,
      code: 'KeyN',
      ...o,
    })
    expect(isEntryShortcut(ev({}))).toBe(true)
    expect(isEntryShortcut(ev({ shiftKey: true }))).toBe(false)
    expect(isEntryShortcut(ev({ isComposing: true }))).toBe(false)
    expect(isEntryShortcut(ev({ code: 'KeyM' }))).toBe(false)
    document.body.innerHTML = '<div role="alertdialog" data-state="open"></div>'
    expect(anotherDialogOpen()).toBe(true)
    document.body.innerHTML = '<div role="dialog" data-state="closed"></div>'
    expect(anotherDialogOpen()).toBe(false)
  })
})
