// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { reactive } from 'vue'
import { createMemoryHistory, createRouter } from 'vue-router'

const state = vi.hoisted(() => ({ identity: {} as Record<string, unknown>, perms: [] as string[] }))

vi.mock('../deps', async () => {
  const { defineComponent, h } = await import('vue')
  const pass = (name: string) =>
    defineComponent({
      name,
      setup:
        (_, { slots }) =>
        () =>
          h('div', { 'data-part': name }, slots.default?.()),
    })
  return {
    HoverCard: pass('HoverCard'),
    HoverCardTrigger: pass('HoverCardTrigger'),
    HoverCardContent: pass('HoverCardContent'),
    useIdentity: () => ({ identity: state.identity, can: (k: string) => state.perms.includes(k) }),
    usePlatformProfile: () => ({ profile: { name: '服务平台' } }),
  }
})

import CompanyBrand from './CompanyBrand.vue'

function render() {
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/:p(.*)*', component: { template: '<i />' } }] })
  return mount(CompanyBrand, { global: { plugins: [router] } })
}

describe('CompanyBrand', () => {
  it('names the company by short name, links home and shows its card', () => {
    state.identity = reactive({
      company: {
        name: '星河数码有限公司',
        shortName: '星河',
        logo: '',
        contact: '王五',
        phone: '',
        address: '杭州',
        intro: '第一行\n第二行',
      },
    })
    state.perms = ['dashboard.view']
    const wrapper = render()
    const brand = wrapper.get('[data-testid=company-brand]')
    expect(brand.element.tagName).toBe('A')
    expect(brand.attributes('aria-label')).toBe('星河首页')
    const card = wrapper.get('[data-part=HoverCardContent]').text()
    expect(card).toContain('星河数码有限公司')
    expect(card).toContain('联系人王五')
    expect(card).toContain('地址杭州')
    expect(card).not.toContain('联系电话')
  })

  it('falls back to the full name, then to the service name without a card', () => {
    state.identity = reactive({
      company: { name: '星河数码有限公司', shortName: '', logo: '', contact: '', phone: '', address: '', intro: '' },
    })
    state.perms = []
    let wrapper = render()
    expect(wrapper.get('[data-testid=company-brand]').text()).toBe('星河数码有限公司')
    expect(wrapper.get('[data-testid=company-brand]').element.tagName).toBe('DIV')

    state.identity = reactive({})
    wrapper = render()
    expect(wrapper.get('[data-testid=company-brand]').text()).toBe('服务平台')
    expect(wrapper.find('[data-part=HoverCardContent]').exists()).toBe(false)
  })
})
