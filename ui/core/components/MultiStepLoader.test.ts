// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import MultiStepLoader, { type LoaderStep } from './MultiStepLoader.vue'

afterEach(() => vi.useRealTimers())

const states = (w: ReturnType<typeof mount>) => w.findAll('li').map((li) => li.attributes('data-step-state'))

describe('MultiStepLoader', () => {
  it('waits on async steps, advances 200 ms after each mark, and completes once', async () => {
    vi.useFakeTimers()
    const steps = (progress: number): LoaderStep[] =>
      ['验证登录状态', '同步角色与权限', '加载权限菜单', '注册页面路由'].map((text, i) => ({ text, duration: 200, async: progress <= i }))
    const wrapper = mount(MultiStepLoader, { props: { steps: steps(0), loading: true, preventClose: true } })
    await vi.advanceTimersByTimeAsync(1000)
    expect(states(wrapper)).toEqual(['current', 'pending', 'pending', 'pending'])
    expect(wrapper.find('button[aria-label="关闭"]').exists()).toBe(false)

    await wrapper.setProps({ steps: steps(2) })
    await vi.advanceTimersByTimeAsync(199)
    expect(states(wrapper)[0]).toBe('current')
    await vi.advanceTimersByTimeAsync(1)
    expect(states(wrapper)).toEqual(['done', 'current', 'pending', 'pending'])
    await vi.advanceTimersByTimeAsync(200)
    expect(states(wrapper)).toEqual(['done', 'done', 'current', 'pending'])
    await vi.advanceTimersByTimeAsync(1000)
    expect(states(wrapper)[2]).toBe('current')

    await wrapper.setProps({ steps: steps(4) })
    await vi.advanceTimersByTimeAsync(400)
    await nextTick()
    expect(states(wrapper)).toEqual(['done', 'done', 'done', 'done'])
    expect(wrapper.emitted('complete')).toHaveLength(1)
    expect(wrapper.emitted('stateChange')!.map((e) => e[0])).toEqual([1, 2, 3])
  })
})
