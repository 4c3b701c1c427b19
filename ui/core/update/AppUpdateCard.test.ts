// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import AppUpdateCard from './AppUpdateCard.vue'
import { useAppUpdate } from './appUpdate'

describe('AppUpdateCard', () => {
  it('shows the offer, its notes with badges, and the download progress', async () => {
    const store = useAppUpdate()
    store.desktop = true
    store.currentVersion = '1.2.0'
    store.update = { rid: 1, currentVersion: '1.2.0', version: '1.3.0', date: 'not a date', body: '## 修复\n- 列表闪烁', rawJson: {} }
    const wrapper = mount(AppUpdateCard)
    expect(wrapper.find('h2').text()).toBe('发现最新版本 V1.3.0')
    expect(wrapper.text()).toContain('当前版本 V1.2.0 · not a date 发布')
    expect(wrapper.text()).toContain('列表闪烁')
    expect(wrapper.find('span.bg-green-600').text()).toBe('修复')
    expect(wrapper.find('button[aria-label="关闭"]').exists()).toBe(true)

    store.progress = 25
    store.downloaded = 1024 * 1024
    store.totalSize = 4 * 1024 * 1024
    await nextTick()
    expect(wrapper.text()).toContain('正在下载 1.0 MB / 4.0 MB · 25%')
    store.progress = 100
    await nextTick()
    expect(wrapper.text()).toContain('正在安装，完成后自动重启')

    store.progress = null
    store.update = { ...store.update, version: '2.0.0' }
    await nextTick()
    expect(wrapper.text()).toContain('本次为大版本更新，升级后才能继续使用')
    expect(wrapper.find('button[aria-label="关闭"]').exists()).toBe(false)

    store.update = null
    store.desktop = false
    await nextTick()
    expect(wrapper.text()).toContain('网页版无需安装，刷新页面即为最新')
    expect(wrapper.text()).toContain('已是最新版本')
  })
})
