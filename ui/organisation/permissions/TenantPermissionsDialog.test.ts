// @vitest-environment happy-dom
import { describe, expect, it, vi, beforeEach } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'

// No service here: the calls answer what each case arranges.
const api = vi.hoisted(() => ({
  getTenantAdminDefaultsApi: vi.fn(),
  getTenantPermissionCatalogApi: vi.fn(),
  updateTenantAdminDefaultsApi: vi.fn(async () => undefined),
  updateTenantPermissionsApi: vi.fn(async () => undefined),
}))
vi.mock('../api', async (original) => ({ ...(await original<typeof import('../api')>()), ...api }))

import TenantPermissionsDialog from './TenantPermissionsDialog.vue'

vi.setConfig({ testTimeout: 20_000 })

const catalog = [
  {
    title: '组织与设置',
    pages: [
      { id: 'company', title: '公司信息', items: [{ id: 'company.view', label: '查看公司信息' }] },
      {
        id: 'organization',
        title: '部门与员工',
        items: [
          { id: 'departments.view', label: '查看部门与员工' },
          { id: 'users.manage', label: '管理员工' },
        ],
      },
      { id: 'roles', title: '角色管理', items: [{ id: 'roles.manage', label: '管理角色' }] },
    ],
  },
]

function deferred<T>() {
  let resolve!: (v: T) => void
  const promise = new Promise<T>((r) => (resolve = r))
  return { promise, resolve }
}

const open = (props: Record<string, unknown>) =>
  mount(TenantPermissionsDialog, { props: { visible: true, ...props }, attachTo: document.body })
const saveButton = () => [...document.querySelectorAll('button')].find((b) => /保存/.test(b.textContent ?? ''))!
const ticked = () =>
  [...document.querySelectorAll('[data-permission-key]')]
    .filter((b) => b.getAttribute('data-state') === 'checked')
    .map((b) => b.getAttribute('data-permission-key'))

beforeEach(() => {
  document.body.innerHTML = ''
  api.getTenantPermissionCatalogApi.mockResolvedValue({ catalog })
  api.getTenantAdminDefaultsApi.mockResolvedValue({ catalog, permissions: ['company.view', 'users.manage'] })
})

describe('TenantPermissionsDialog', () => {
  it('titles and loads per mode, without the basic capabilities', async () => {
    const defaults = open({ mode: 'defaults' })
    await flushPromises()
    expect(document.body.textContent).toContain('租户管理员 · 默认权限')
    expect(document.querySelector('[data-permission-key="users.manage"]')).toBeNull()
    expect(document.querySelector('[data-permission-key="page:roles"]')).toBeNull()
    expect(ticked()).toEqual(['page:company', 'company.view'])
    expect(saveButton().textContent).toContain('保存默认权限')
    defaults.unmount()

    document.body.innerHTML = ''
    const tenant = open({ item: { id: 't1', name: '甲公司' } })
    await flushPromises()
    expect(document.body.textContent).toContain('甲公司 · 功能权限')
    // a record without permissions holds every offered key
    expect(ticked()).toContain('departments.view')
    tenant.unmount()
  })

  it('drops an answer that comes after the tenant changed', async () => {
    const slow = deferred<{ catalog: typeof catalog }>()
    api.getTenantPermissionCatalogApi.mockReturnValueOnce(slow.promise)
    const w = open({ item: { id: 't1', name: '甲', permissions: ['company.view'] } })
    await w.setProps({ item: { id: 't2', name: '乙', permissions: [] } })
    await flushPromises()
    expect(ticked()).toEqual([])
    slow.resolve({ catalog })
    await flushPromises()
    expect(ticked()).toEqual([])
    w.unmount()
  })

  it('never saves the set of a super administrator record', async () => {
    const w = open({ item: { id: 'root', name: '平台', permissions: [], isSuperAdmin: true } })
    await flushPromises()
    saveButton().click()
    await flushPromises()
    expect(api.updateTenantPermissionsApi).not.toHaveBeenCalled()
    w.unmount()

    document.body.innerHTML = ''
    const ok = open({ item: { id: 't3', name: '丙', permissions: ['company.view'] } })
    await flushPromises()
    saveButton().click()
    await flushPromises()
    expect(api.updateTenantPermissionsApi).toHaveBeenCalledWith('t3', { permissions: ['company.view'] })
    expect(ok.emitted('saved')).toHaveLength(1)
    ok.unmount()
  })
})
