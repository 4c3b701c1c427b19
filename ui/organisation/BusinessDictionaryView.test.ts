// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

// No service here: the list call answers an empty page and records what it was asked.
const list = vi.hoisted(() => vi.fn(async () => ({ items: [], total: 0 })))
vi.mock('./api', async (original) => ({ ...(await original<typeof import('./api')>()), listDictionaryItemsApi: list }))

import BusinessDictionaryView from './BusinessDictionaryView.vue'

vi.setConfig({ testTimeout: 20_000 })

describe('BusinessDictionaryView', () => {
  it('starts on the defaultType tab and follows later changes of it', async () => {
    const selected = () => w.get('[role=tab][aria-selected=true]').text()
    const w = mount(BusinessDictionaryView, { props: { defaultType: 'account_tag' } })
    await flushPromises()
    expect(selected()).toBe('账号标签')
    expect(w.get('table').attributes('aria-label')).toBe('账号标签列表')
    expect(list).toHaveBeenLastCalledWith({ type: 'account_tag', page: 1, pageSize: 20 })
    await w.setProps({ defaultType: 'sale_cancel_reason' })
    await flushPromises()
    expect(selected()).toBe('取消出售原因')
    expect(w.get('table').attributes('aria-label')).toBe('取消出售原因列表')
    expect(list).toHaveBeenLastCalledWith({ type: 'sale_cancel_reason', page: 1, pageSize: 20 })
    w.unmount()
  })

  it('opens on 收号渠道 without a defaultType; tabs keep the dictionary order', async () => {
    const w = mount(BusinessDictionaryView)
    await flushPromises()
    expect(w.findAll('[role=tab]').map((t) => t.text())).toEqual([
      '收号渠道',
      '分发标签',
      '包赔配置',
      '销售类型',
      '账号标签',
      '售后原因',
      '取消出售原因',
    ])
    expect(w.get('[role=tab][aria-selected=true]').text()).toBe('收号渠道')
    w.unmount()
  })
})
