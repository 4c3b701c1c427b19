// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest'
import { mount, flushPromises } from '@vue/test-utils'
import { defineComponent, h, nextTick, ref } from 'vue'
import GameFieldSettingsTable from './GameFieldSettingsTable.vue'
import ResourceTree from './ResourceTree.vue'
import { resolveGameFieldSettings } from './fieldSettings'
import type { GameFieldSetting } from './types'

describe('GameFieldSettingsTable', () => {
  it('keeps required rows visible and shows a dash for never-required fields', async () => {
    const model = ref<Record<string, GameFieldSetting>>(resolveGameFieldSettings(null))
    const wrapper = mount(GameFieldSettingsTable, {
      props: { modelValue: model.value, 'onUpdate:modelValue': (v: Record<string, GameFieldSetting>) => (model.value = v) },
    })
    const row = (key: string) => wrapper.find(`[data-field="${key}"]`)
    expect(row('password').find('[aria-label="游戏密码显示"]').attributes('disabled')).toBeDefined()
    expect(row('negotiable').text()).toContain('—')
    expect(row('rebindAt').find('[aria-label="换绑时间显示"]').attributes('aria-checked')).toBe('false')

    await row('uid').find('[aria-label="UID入库必填"]').trigger('click')
    expect(model.value.uid).toEqual({ required: true, visible: true })
    await wrapper.setProps({ modelValue: model.value })
    await row('password').find('[aria-label="游戏密码入库必填"]').trigger('click')
    expect(model.value.password).toEqual({ required: false, visible: true })
  })
})

describe('ResourceTree', () => {
  const nodes = [
    { id: 'r1', parentId: '', name: '华东大区', sortOrder: 1, enabled: true },
    { id: 's1', parentId: 'r1', name: '一服', sortOrder: 0, enabled: false },
    { id: 'r0', parentId: '', name: '华北大区', sortOrder: 0, enabled: true },
  ]

  it('orders siblings, offers adding only under regions and emits actions', async () => {
    const wrapper = mount(ResourceTree, { props: { nodes, kind: 'server', addable: true, editable: true, removable: true } })
    const names = wrapper.findAll('[role="treeitem"]').map((n) => n.attributes('data-node-id'))
    expect(names).toEqual(['r0', 'r1', 's1'])
    expect(wrapper.find('[aria-label="在华东大区下新增服务器"]').exists()).toBe(true)
    expect(wrapper.find('[aria-label="在一服下新增服务器"]').exists()).toBe(false)
    expect(wrapper.find('[data-node-id="s1"]').text()).toContain('停用')
    await wrapper.find('[aria-label="删除一服"]').trigger('click')
    expect(wrapper.emitted('remove')).toEqual([['s1']])
    ;(wrapper.vm as unknown as { collapseAll: () => void }).collapseAll()
    await nextTick()
    expect(wrapper.findAll('[role="treeitem"]')).toHaveLength(2)
  })

  it('shows the empty text without nodes', () => {
    const wrapper = mount(ResourceTree, { props: { nodes: [], kind: 'department' } })
    expect(wrapper.text()).toContain('暂无内容，请先新增')
  })
})

const api = vi.hoisted(() => ({
  identity: vi.fn(),
  form: vi.fn(),
}))
vi.mock('@/core', async () => ({
  // The shared vocabulary is plain data; the tests use the real one.
  ...(await import('../core/contract.gen')),
  getCurrentIdentityApi: api.identity,
  hasPermission: (identity: { permissions: string[] }, key: string) => identity.permissions.includes(key),
  runWithToast: async (work: () => Promise<unknown>) => {
    try {
      await work()
    } catch {
      /* shown as a toast */
    }
  },
  apiClient: { get: (path: string) => api.form(path) },
}))

describe('useAttributeForm', () => {
  it('drops late answers and yields nothing without read permission', async () => {
    const { useAttributeForm } = await import('./useAttributeForm')
    api.identity.mockResolvedValue({ permissions: ['attributes.view'] })
    let release: (v: unknown) => void = () => {}
    api.form.mockImplementationOnce(() => new Promise((r) => (release = r)))
    api.form.mockResolvedValueOnce({ groups: [], definitions: [{ id: 'g2' }], options: [] })
    const gameId = ref('g1')
    let state: ReturnType<typeof useAttributeForm> | undefined
    mount(defineComponent({ setup: () => ((state = useAttributeForm(() => gameId.value)), () => h('div')) }))
    await flushPromises()
    gameId.value = 'g2'
    await flushPromises()
    release({ groups: [], definitions: [{ id: 'g1' }], options: [] })
    await flushPromises()
    expect(state!.data.value?.definitions).toEqual([{ id: 'g2' }])
    expect(api.form).toHaveBeenLastCalledWith('/games/g2/attribute-form')

    api.identity.mockResolvedValue({ permissions: [] })
    gameId.value = 'g3'
    await flushPromises()
    expect(state!.data.value).toBeNull()
    expect(api.form).toHaveBeenCalledTimes(2)
  })
})
