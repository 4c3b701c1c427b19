// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, inject, nextTick, onUnmounted, ref, type Ref } from 'vue'
import { useRoute, type RouteLocationNormalizedLoaded } from 'vue-router'

const keys = vi.hoisted(() => ({ activity: Symbol('pageActivity') }))
vi.mock('../deps', () => ({ pageActivityKey: keys.activity }))

import PageTabCache from './PageTabCache.vue'

const unmounted = vi.fn()
const Counter = defineComponent({
  name: 'Counter',
  setup() {
    const count = ref(0)
    const active = inject(keys.activity) as Ref<boolean>
    const route = useRoute()
    onUnmounted(unmounted)
    return () => h('button', { onClick: () => count.value++ }, `${route.fullPath}|${count.value}|${active.value}`)
  },
})

function routeOf(fullPath: string) {
  const path = fullPath.split('?')[0]
  return {
    fullPath,
    path,
    query: {},
    params: {},
    hash: '',
    matched: [],
    meta: {},
    name: undefined,
  } as unknown as RouteLocationNormalizedLoaded
}

describe('PageTabCache', () => {
  it('keeps one page alive while hidden, with its own route and activity flag', async () => {
    const active = ref(true)
    const route = ref(routeOf('/accounts')) as Ref<RouteLocationNormalizedLoaded>
    const version = ref(0)
    const wrapper = mount({
      setup: () => () =>
        h(PageTabCache, {
          key: version.value,
          active: active.value,
          component: active.value ? h(Counter) : null,
          route: route.value,
        }),
    })
    await wrapper.get('button').trigger('click')
    expect(wrapper.text()).toBe('/accounts|1|true')

    // hidden: another page's address must not leak into this page's route
    active.value = false
    route.value = routeOf('/tasks')
    await nextTick()
    expect(wrapper.find('button').exists()).toBe(false)
    expect(unmounted).not.toHaveBeenCalled()

    active.value = true
    route.value = routeOf('/accounts?tab=2')
    await nextTick()
    await nextTick()
    expect(wrapper.text()).toBe('/accounts?tab=2|1|true')

    // a new version throws the old instance away
    version.value = 1
    await nextTick()
    expect(unmounted).toHaveBeenCalledTimes(1)
    expect(wrapper.text()).toBe('/accounts?tab=2|0|true')
  })
})
