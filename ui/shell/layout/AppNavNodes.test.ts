// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'
import { APP_NAV_KEY } from './useAppNav'
import { shellBadges } from './shellExtensions'

const state = vi.hoisted(() => ({ identity: {} as Record<string, unknown>, perms: [] as string[] }))

vi.mock('../deps', async () => {
  const { defineComponent, h } = await import('vue')
  const slot = (name: string) =>
    defineComponent({
      name,
      props: { active: Boolean, asChild: Boolean, level: Number },
      setup:
        (props, { slots, attrs }) =>
        () =>
          h('div', { ...attrs, 'data-part': name, 'data-active': props.active || undefined }, [
            slots.icon?.(),
            slots.default?.(),
            slots.suffix?.(),
            slots.trigger?.(),
          ]),
    })
  return {
    SidebarCollapsible: slot('SidebarCollapsible'),
    SidebarGroup: slot('SidebarGroup'),
    SidebarItem: slot('SidebarItem'),
    SidebarSeparator: slot('SidebarSeparator'),
    isPlatformWorkspace: (identity: { workspace?: string }) => identity.workspace === 'platform',
    useIdentity: () => ({ identity: state.identity, can: (k: string) => state.perms.includes(k) }),
  }
})

import AppNavNodes from './AppNavNodes.vue'

const nodes = [
  { id: 'tenant.accounts', type: 'item', label: '账号管理', path: '/accounts', sort: 1 },
  { id: 'tenant.tasks', type: 'item', label: '任务中心', path: '/tasks', sort: 2 },
]

function render() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<i />' } }] })
  return mount(AppNavNodes, {
    props: { nodes: nodes as never },
    global: {
      plugins: [router],
      provide: {
        [APP_NAV_KEY as symbol]: { menuTree: { value: nodes }, isActive: (p: string) => p === '/tasks', openMenus: reactive({}) },
      },
    },
  })
}

describe('AppNavNodes', () => {
  beforeEach(() => {
    state.identity = reactive({ workspace: 'tenant' })
    state.perms = ['account.organize']
    shellBadges.activeTasks = 0
    shellBadges.syncIssues = 0
  })

  it('marks the active item and shows no badge without running tasks', () => {
    const wrapper = render()
    expect(wrapper.find('[data-active]').text()).toContain('任务中心')
    expect(wrapper.find('[data-testid=tasks-badge]').exists()).toBe(false)
    expect(wrapper.text()).not.toContain('同步待处理')
  })

  it.each([
    [7, '7'],
    [99, '99'],
    [120, '99+'],
  ])('shows %i running tasks as "%s" with an accessible count', async (count, text) => {
    shellBadges.activeTasks = count
    const wrapper = render()
    expect(wrapper.get('[data-testid=tasks-badge]').text()).toBe(text)
    expect(wrapper.get('a[data-nav-path="/tasks"]').attributes('aria-label')).toBe(`任务中心，${count} 个任务处理中`)
  })

  it('offers the sync entry after the tasks item only to organisers in a tenant', async () => {
    shellBadges.syncIssues = 150
    const open = vi.fn()
    shellBadges.openSyncIssues = open
    let wrapper = render()
    const entry = wrapper.findAll('[data-part=SidebarItem]').at(-1)!
    expect(entry.text().replace(/\s+/g, '')).toBe('同步待处理99+')
    expect(entry.attributes('aria-label')).toBe('同步待处理，150 项')
    await entry.trigger('click')
    expect(open).toHaveBeenCalled()

    state.perms = []
    wrapper = render()
    expect(wrapper.text()).not.toContain('同步待处理')
    state.perms = ['account.organize']
    state.identity = reactive({ workspace: 'platform' })
    wrapper = render()
    expect(wrapper.text()).not.toContain('同步待处理')
  })
})
