// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { nextTick } from 'vue'
import PermissionMatrix from './PermissionMatrix.vue'
import type { PermissionMatrixGroup } from './catalog'

vi.setConfig({ testTimeout: 20_000 })

const groups: PermissionMatrixGroup[] = [
  {
    id: 'catalog:0',
    title: '工作台与库存',
    pages: [
      { id: 'workbench', title: '工作台', items: [{ id: 'dashboard.view', label: '查看工作台' }] },
      {
        id: 'accounts',
        title: '账号管理',
        items: [
          { id: 'account.view', label: '查看库存' },
          { id: 'account.cost', label: '查看成本利润', disabled: true },
        ],
      },
    ],
  },
]

const box = (w: ReturnType<typeof mount>, name: string) => w.get(`[aria-label="${name}"]`)

describe('PermissionMatrix', () => {
  it('names every box and marks keys and pages', () => {
    const w = mount(PermissionMatrix, { props: { groups, modelValue: ['account.cost'] }, attrs: { 'aria-label': '角色权限矩阵' } })
    expect(w.get('table').attributes('aria-label')).toBe('角色权限矩阵')
    expect(w.find('[aria-label="工作台与库存全部权限"]').exists()).toBe(true)
    expect(box(w, '账号管理全部权限').attributes('data-permission-key')).toBe('page:accounts')
    expect(box(w, '账号管理：查看库存').attributes('data-permission-key')).toBe('account.view')
    expect(box(w, '账号管理：查看成本利润').attributes('disabled')).toBeDefined()
    // the page counts its enabled item only: unticked although the disabled one is ticked
    expect(box(w, '账号管理全部权限').attributes('data-state')).toBe('unchecked')
    expect(box(w, '工作台与库存全部权限').attributes('data-state')).toBe('unchecked')
    w.unmount()
  })

  it('ticks the enabled items of a group and leaves disabled ones alone', async () => {
    const w = mount(PermissionMatrix, { props: { groups, modelValue: [] } })
    await box(w, '工作台与库存全部权限').trigger('click')
    await nextTick()
    const [keys, checked] = w.emitted('change')![0] as [string[], boolean]
    expect(keys.sort()).toEqual(['account.view', 'dashboard.view'])
    expect(checked).toBe(true)
    expect(w.emitted('update:modelValue')![0]).toEqual([keys])
    await w.setProps({ modelValue: ['account.view'] })
    expect(box(w, '工作台与库存全部权限').attributes('data-state')).toBe('indeterminate')
    w.unmount()
  })

  it('does nothing while disabled', async () => {
    const w = mount(PermissionMatrix, { props: { groups, modelValue: [], disabled: true } })
    await box(w, '全选权限').trigger('click')
    await box(w, '工作台：查看工作台').trigger('click')
    await flushPromises()
    expect(w.emitted('change')).toBeUndefined()
    w.unmount()
  })
})
