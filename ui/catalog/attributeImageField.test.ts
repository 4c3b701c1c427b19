// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import AttributeImageField from './AttributeImageField.vue'
import { attributePicturePreparer } from './extensions'

const api = vi.hoisted(() => ({ get: vi.fn(), post: vi.fn(), shown: vi.fn() }))
vi.mock('@/core', async () => ({
  // The shared vocabulary is plain data; the tests use the real one.
  ...(await import('../core/contract.gen')),
  apiClient: { get: api.get, post: api.post },
  showApiError: api.shown,
}))

afterEach(() => {
  attributePicturePreparer.value = null
})

const file = (name: string, type = 'image/png') => new File([new Uint8Array([1, 2, 3])], name, { type })

describe('AttributeImageField', () => {
  it('uploads only up to nine pictures and reports the ids gathered, also after a failure', async () => {
    api.get.mockResolvedValue({ data: 'AA==', mimeType: 'image/png' })
    attributePicturePreparer.value = async (f) => ({ data: (f as File).name, mimeType: 'image/jpeg' })
    let n = 0
    api.post.mockImplementation(async (_path: string, body: { data: string; purpose: string }) => {
      expect(body.purpose).toBe('attribute')
      if (body.data === 'c.png') throw new Error('网络错误')
      return { id: `new${++n}` }
    })
    const held = ['s1', 's2', 's3', 's4', 's5', 's6']
    const wrapper = mount(AttributeImageField, { props: { accountId: 'acc1', label: '截图', value: held } })
    const input = wrapper.find('input[type="file"]')
    const files = ['a.png', 'b.png', 'c.png', 'd.png', 'e.png'].map((name) => file(name))
    Object.defineProperty(input.element, 'files', { value: files, configurable: true })
    await input.trigger('change')
    await flushPromises()
    // 9 − 6 = 3 files are tried; the third fails, the first two are kept.
    expect(api.post).toHaveBeenCalledTimes(3)
    expect(wrapper.emitted('change')).toEqual([[[...held, 'new1', 'new2']]])
    expect(api.shown).toHaveBeenCalledTimes(1)
    expect(api.get).toHaveBeenCalledWith('/game-accounts/acc1/screenshots/s1', { ignoreToast: true })
  })

  it('asks to save the account first and removes without a request', async () => {
    const wrapper = mount(AttributeImageField, { props: { accountId: '', label: '截图', value: null } })
    expect(wrapper.text()).toContain('保存账号后可上传图片')
    const held = mount(AttributeImageField, { props: { accountId: 'acc1', label: '截图', value: ['only'] } })
    await held.find('[aria-label="移除截图1"]').trigger('click')
    expect(held.emitted('change')).toEqual([[null]])
  })
})
