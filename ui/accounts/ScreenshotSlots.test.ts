// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import ScreenshotSlots from './ScreenshotSlots.vue'

function pasteImage() {
  const file = new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'a.png', { type: 'image/png' })
  const event = new Event('paste', { bubbles: true, cancelable: true }) as ClipboardEvent
  Object.defineProperty(event, 'clipboardData', { value: { files: [file] } })
  window.dispatchEvent(event)
  return event
}

describe('ScreenshotSlots', () => {
  it('takes a paste only for the slot under the pointer', async () => {
    const add = vi.fn()
    const wrapper = mount(ScreenshotSlots, {
      props: { images: [], editable: true, add, replace: vi.fn(), remove: vi.fn() },
      attachTo: document.body,
    })
    const ignored = pasteImage()
    await flushPromises()
    expect(ignored.defaultPrevented).toBe(false)
    expect(add).not.toHaveBeenCalled()

    await wrapper.find('[data-slot-purpose="product_detail"]').trigger('mouseenter')
    const taken = pasteImage()
    await vi.waitFor(() => expect(add).toHaveBeenCalledOnce())
    expect(taken.defaultPrevented).toBe(true)
    expect(add.mock.calls[0][0]).toBe('product_detail')
    expect(add.mock.calls[0][1][0]).toMatchObject({ mimeType: 'image/png', data: 'iVBORw==' })
    wrapper.unmount()
  })

  it('shows every slot while editable, only filled slots when not, and counts pictures', () => {
    const images = [
      { id: '1', purpose: 'internal', src: 'data:,' },
      { id: '2', purpose: 'internal', src: 'data:,' },
    ]
    const props = { images, add: vi.fn(), replace: vi.fn(), remove: vi.fn() }
    const shown = mount(ScreenshotSlots, { props: { ...props, editable: false } })
    expect(shown.findAll('[data-slot-purpose]').map((s) => s.attributes('data-slot-purpose'))).toEqual(['internal'])
    expect(shown.text()).toContain('2 张')
    expect(shown.find('button[aria-label="上传其他"]').exists()).toBe(false)
    const editing = mount(ScreenshotSlots, { props: { ...props, editable: true } })
    expect(editing.findAll('[data-slot-purpose]')).toHaveLength(8)
    expect(editing.find('button[aria-label="上传其他"]').text()).toBe('继续添加')
    expect(editing.find('button[aria-label="上传首图"]').text()).toBe('上传')
  })
})
