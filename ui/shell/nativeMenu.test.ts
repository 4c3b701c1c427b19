import { describe, expect, it, vi } from 'vitest'
import { buildNativeMenu, nativeMenuSupported, serializeNativeMenu, type MenuBarInput, type NativeMenuItem } from './nativeMenu'

function input(overrides: Partial<MenuBarInput> = {}): MenuBarInput {
  return {
    signedIn: true,
    version: '1.2.0',
    canSwitchWorkspace: true,
    inTenant: true,
    switchState: {
      loading: false,
      loadFailed: false,
      blocked: false,
      platform: { tenantId: '', tenantName: '', roleName: '超级管理员' },
      tenants: [{ tenantId: 't2', tenantName: '乙公司', roleName: '管理员' }],
    },
    pending: false,
    canVisit: (path) => ['/workbench', '/accounts', '/tasks'].includes(path.split('?')[0]),
    menuTree: [
      { type: 'item', label: '工作台', path: '/workbench' },
      { type: 'separator' },
      {
        type: 'group',
        label: '业务',
        children: [
          { type: 'item', label: '账号管理', path: '/accounts' },
          { type: 'submenu', label: '更多', children: [{ type: 'item', label: '任务中心', path: '/tasks' }] },
        ],
      },
    ],
    actions: {
      openUpdate: vi.fn(),
      navigate: vi.fn(),
      switchTenant: vi.fn(),
      signOut: vi.fn(),
      toggleSearch: vi.fn(),
      back: vi.fn(),
      forward: vi.fn(),
      toggleSidebar: vi.fn(),
    },
    ...overrides,
  }
}

/** Texts of a menu, nested lists for submenus, "—" for separators. */
function outline(items: NativeMenuItem[]): unknown[] {
  return items.map((item) => {
    if ('items' in item) return { [item.text]: outline(item.items) }
    if ('action' in item) return item.enabled === false ? `${item.text} (off)` : item.text
    return item.item === 'Separator' ? '—' : item.text
  })
}

describe('native application menu', () => {
  it('builds the signed-in menu in order', () => {
    const menu = buildNativeMenu(input())
    expect(menu.map((m) => m.text)).toEqual(['Orvane号商工作台', '编辑', '前往', '显示', '窗口'])
    expect(outline(menu[0].items)).toEqual([
      '关于Orvane号商工作台',
      '检查更新…',
      '—',
      { 切换身份: ['返回平台', '乙公司（管理员）'] },
      '个人资料',
      '—',
      '服务',
      '—',
      '隐藏Orvane号商工作台',
      '隐藏其他',
      '全部显示',
      '—',
      '退出登录',
      '退出Orvane号商工作台',
    ])
    expect(menu[0].items[0]).toMatchObject({ item: { About: { name: 'Orvane号商工作台', version: '1.2.0' } } })
    expect(outline(menu[1].items)).toEqual(['撤销', '重做', '—', '剪切', '拷贝', '粘贴', '全选'])
    expect(outline(menu[2].items)).toEqual([
      '工作台',
      '快速搜索…',
      '后退',
      '前进',
      '—',
      '账号管理',
      '待上架账号',
      '—',
      '工作台',
      '—',
      { 业务: ['账号管理', { 更多: ['任务中心'] }] },
    ])
    expect(menu[2].items[2]).toMatchObject({ accelerator: 'CmdOrCtrl+[' })
    expect(menu[2].items[3]).toMatchObject({ accelerator: 'CmdOrCtrl+]' })
    expect(outline(menu[3].items)).toEqual(['切换侧边栏', '—', '进入全屏幕'])
    expect(outline(menu[4].items)).toEqual(['最小化', '缩放', '—', '全部置于顶层'])
  })

  it('runs the actions it was given', () => {
    const args = input()
    const menu = buildNativeMenu(args)
    const { items, handlers } = serializeNativeMenu(menu)
    const go = items[2] as { items: Array<{ id?: string; text: string }> }
    const pending = go.items.find((i) => i.text === '待上架账号')!
    handlers.get(pending.id!)!()
    expect(args.actions.navigate).toHaveBeenCalledWith('/accounts?status=待上架&accountStatus=正常')
    const app = items[0] as { items: Array<{ id?: string; text: string; items?: Array<{ id: string }> }> }
    handlers.get(app.items.find((i) => i.text === '切换身份')!.items![1].id)!()
    expect(args.actions.switchTenant).toHaveBeenCalledWith('t2')
  })

  it('builds the signed-out menu without switch, profile and sign-out', () => {
    const menu = buildNativeMenu(input({ signedIn: false, version: undefined }))
    expect(menu.map((m) => m.text)).toEqual(['Orvane号商工作台', '编辑', '窗口'])
    expect(outline(menu[0].items)).toEqual([
      '关于Orvane号商工作台',
      '检查更新…',
      '—',
      '服务',
      '—',
      '隐藏Orvane号商工作台',
      '隐藏其他',
      '全部显示',
      '—',
      '退出Orvane号商工作台',
    ])
    expect(menu[0].items[0]).toEqual({ item: { About: { name: 'Orvane号商工作台' } }, text: '关于Orvane号商工作台' })
  })

  it.each([
    [{ loading: true }, ['正在加载身份 (off)']],
    [{ loadFailed: true }, ['身份加载失败 (off)']],
    [{ blocked: true }, ['返回平台 (off)', '乙公司（管理员） (off)']],
    [{ platform: undefined, tenants: [] }, ['暂无可切换身份 (off)']],
  ])('describes the switch state %j', (state, expected) => {
    const base = input()
    const menu = buildNativeMenu({ ...base, switchState: { ...base.switchState, ...state } })
    const sw = menu[0].items.find((i) => 'items' in i && i.text === '切换身份') as { items: NativeMenuItem[] }
    expect(outline(sw.items)).toEqual(expected)
  })

  it('leaves out quick links, workbench and tree for a user who may visit none, and locks sign-out while saving', () => {
    const menu = buildNativeMenu(input({ canVisit: () => false, menuTree: [], pending: true, canSwitchWorkspace: false }))
    expect(outline(menu[2].items)).toEqual(['快速搜索…', '后退', '前进'])
    expect(outline(menu[0].items)).toContain('退出登录 (off)')
    expect(outline(menu[0].items)).not.toContainEqual(expect.objectContaining({ 切换身份: expect.anything() }))
  })

  it('is built only in the desktop host on a Mac', () => {
    const mac = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15'
    const win = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36'
    expect(nativeMenuSupported(true, mac)).toBe(true)
    expect(nativeMenuSupported(false, mac)).toBe(false)
    expect(nativeMenuSupported(true, win)).toBe(false)
  })
})
