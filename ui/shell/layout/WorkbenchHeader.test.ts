// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

const state = vi.hoisted(() => ({ perms: [] as string[], collapsed: { leading: false, trailing: false } }))

vi.mock('../deps', async () => {
  const { defineComponent, h } = await import('vue')
  return {
    Button: defineComponent({
      setup:
        (_, { slots, attrs }) =>
        () =>
          h('button', attrs, slots.default?.()),
    }),
    useIdentity: () => ({ can: (k: string) => state.perms.includes(k) }),
    useSidebar: () => ({ collapsed: state.collapsed, toggleSidebar: (s: 'leading') => (state.collapsed[s] = !state.collapsed[s]) }),
  }
})

import WorkbenchHeader from './WorkbenchHeader.vue'

async function render(path: string) {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<i />' } }] })
  await router.push(path)
  const stubs = { CompanyBrand: true, WorkspaceSwitchButton: true, AppUpdateButton: true, UserAccountMenu: true, AppMenuBar: true }
  return { wrapper: mount(WorkbenchHeader, { global: { plugins: [router], stubs } }), router }
}

describe('WorkbenchHeader', () => {
  it('is the drag region and toggles the sidebar', async () => {
    state.collapsed = reactive({ leading: false, trailing: false })
    const { wrapper } = await render('/workbench')
    expect(wrapper.get('header').attributes('data-drag-region')).toBe('')
    await wrapper.get('[aria-label=切换侧边栏]').trigger('click')
    expect(state.collapsed.leading).toBe(true)
  })

  it.each([
    [['account.create'], '/workbench', true],
    [['account.create'], '/account-entry', false],
    [['account.create', 'account.view'], '/workbench', false],
    [[], '/workbench', false],
  ])('offers 录入账号 for %j on %s: %s', async (perms, path, shown) => {
    state.perms = perms
    const { wrapper, router } = await render(path)
    const button = wrapper.findAll('button').find((b) => b.text().includes('录入账号'))
    expect(!!button).toBe(shown)
    if (button) {
      await button.trigger('click')
      await new Promise((r) => setTimeout(r))
      expect(router.currentRoute.value.path).toBe('/account-entry')
    }
  })
})
