// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'

vi.mock('vue-sonner', () => ({ toast: { success: vi.fn(), error: vi.fn() } }))
import BusinessForm from '../components/form/BusinessForm.vue'
import type { BusinessFormField } from '../logic/form'

// Rendering headless widgets in happy-dom is slow on a busy machine.
vi.setConfig({ testTimeout: 20_000 })

const fields: BusinessFormField[] = [
  { name: 'a', label: '标题', section: '基本 / 账号' },
  { name: 'b', label: '等级', section: '属性 / 角色', type: 'number', integer: true, min: 1, max: 60 },
  { name: 'c', label: '简介', section: '属性 / 角色', required: true },
  { name: 's', label: '开关', section: '属性 / 角色', type: 'switch' },
]

describe('dense form with navigation', () => {
  it('switches to the first group with errors and marks it', async () => {
    const w = mount(BusinessForm, { props: { fields, dense: true, navigation: true, initial: { a: 'x' } } })
    expect(w.findAll('[data-section]').map((s) => s.attributes('data-section'))).toEqual(['账号'])
    expect(w.text()).toContain('已填 1/1')
    expect((w.vm as any).validateAndCollect()).toBeUndefined()
    await w.vm.$nextTick()
    expect(w.findAll('[data-section]').map((s) => s.attributes('data-section'))).toEqual(['角色'])
    expect(w.find('[aria-label=有待修正的字段]').exists()).toBe(true)
    expect(w.text()).toContain('1 项待修正')
    expect(w.text()).toContain('已填 0/2')
    expect(w.text()).toContain('请填写简介')
    expect(w.findAll('[role=combobox]').length).toBe(1)
  })
})
