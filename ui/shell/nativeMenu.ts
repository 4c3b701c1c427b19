// Description of the native application menu (desktop host on macOS only).

export const PRODUCT_NAME = 'Orvane号商工作台'

export type PredefinedItem =
  | 'Separator'
  | 'Services'
  | 'Hide'
  | 'HideOthers'
  | 'ShowAll'
  | 'Quit'
  | 'Undo'
  | 'Redo'
  | 'Cut'
  | 'Copy'
  | 'Paste'
  | 'SelectAll'
  | 'Minimize'
  | 'Maximize'
  | 'BringAllToFront'
  | 'Fullscreen'

export interface NativeMenuAction {
  text: string
  action: () => void
  enabled?: boolean
  accelerator?: string
}

export interface NativeSubmenu {
  text: string
  items: NativeMenuItem[]
}

export interface NativePredefined {
  item: PredefinedItem | { About: { name: string; version?: string } }
  text?: string
}

export type NativeMenuItem = NativeMenuAction | NativeSubmenu | NativePredefined

/** A menu node as the navigation tree gives it (only the fields the menu reads). */
export interface MenuTreeNode {
  type: string
  label?: string
  path?: string
  children?: MenuTreeNode[]
  tabs?: MenuTreeNode[]
}

export interface WorkspaceChoice {
  tenantId: string
  tenantName: string
  roleName: string
}

export interface SwitchMenuState {
  loading: boolean
  loadFailed: boolean
  blocked: boolean
  /** the platform option, offered only while in a tenant */
  platform?: WorkspaceChoice
  tenants: WorkspaceChoice[]
}

export interface MenuBarActions {
  openUpdate: () => void
  navigate: (path: string) => void
  switchTenant: (tenantId: string) => void
  signOut: () => void
  toggleSearch: () => void
  back: () => void
  forward: () => void
  toggleSidebar: () => void
}

export interface MenuBarInput {
  signedIn: boolean
  version?: string
  canSwitchWorkspace: boolean
  inTenant: boolean
  switchState: SwitchMenuState
  pending: boolean
  canVisit: (path: string) => boolean
  menuTree: MenuTreeNode[]
  actions: MenuBarActions
}

export const QUICK_LINKS = [
  { text: '账号管理', path: '/accounts' },
  { text: '待上架账号', path: '/accounts?status=待上架&accountStatus=正常' },
]

const separator = (): NativePredefined => ({ item: 'Separator' })

function switchSubmenu(input: MenuBarInput): NativeSubmenu {
  const { switchState: s, actions } = input
  const items: NativeMenuItem[] = []
  if (s.loading) items.push({ text: '正在加载身份', action: () => {}, enabled: false })
  else if (s.loadFailed) items.push({ text: '身份加载失败', action: () => {}, enabled: false })
  else {
    if (input.inTenant && s.platform) items.push({ text: '返回平台', action: () => actions.switchTenant(''), enabled: !s.blocked })
    for (const tenant of s.tenants)
      items.push({
        text: `${tenant.tenantName}（${tenant.roleName}）`,
        action: () => actions.switchTenant(tenant.tenantId),
        enabled: !s.blocked,
      })
    if (items.length === 0) items.push({ text: '暂无可切换身份', action: () => {}, enabled: false })
  }
  return { text: '切换身份', items }
}

function appSubmenu(input: MenuBarInput): NativeSubmenu {
  const { actions } = input
  const about: NativePredefined = {
    item: { About: input.version ? { name: PRODUCT_NAME, version: input.version } : { name: PRODUCT_NAME } },
    text: `关于${PRODUCT_NAME}`,
  }
  const items: NativeMenuItem[] = [about, { text: '检查更新…', action: actions.openUpdate }, separator()]
  if (input.signedIn) {
    if (input.canSwitchWorkspace) items.push(switchSubmenu(input))
    items.push({ text: '个人资料', action: () => actions.navigate('/settings/profile') }, separator())
  }
  items.push(
    { item: 'Services', text: '服务' },
    separator(),
    { item: 'Hide', text: `隐藏${PRODUCT_NAME}` },
    { item: 'HideOthers', text: '隐藏其他' },
    { item: 'ShowAll', text: '全部显示' },
    separator(),
  )
  if (input.signedIn) items.push({ text: '退出登录', action: actions.signOut, enabled: !input.pending })
  items.push({ item: 'Quit', text: `退出${PRODUCT_NAME}` })
  return { text: PRODUCT_NAME, items }
}

const editSubmenu = (): NativeSubmenu => ({
  text: '编辑',
  items: [
    { item: 'Undo', text: '撤销' },
    { item: 'Redo', text: '重做' },
    separator(),
    { item: 'Cut', text: '剪切' },
    { item: 'Copy', text: '拷贝' },
    { item: 'Paste', text: '粘贴' },
    { item: 'SelectAll', text: '全选' },
  ],
})

const windowSubmenu = (): NativeSubmenu => ({
  text: '窗口',
  items: [
    { item: 'Minimize', text: '最小化' },
    { item: 'Maximize', text: '缩放' },
    separator(),
    { item: 'BringAllToFront', text: '全部置于顶层' },
  ],
})

function treeItems(nodes: MenuTreeNode[], navigate: (path: string) => void): NativeMenuItem[] {
  const items: NativeMenuItem[] = []
  for (const node of nodes) {
    if (node.type === 'separator') items.push(separator())
    else if (node.type === 'group' || node.type === 'submenu')
      items.push({ text: node.label ?? '', items: treeItems(node.children ?? [], navigate) })
    else if (node.path) {
      const path = node.path
      items.push({ text: node.label ?? '', action: () => navigate(path) })
    }
  }
  return items
}

function goSubmenu(input: MenuBarInput): NativeSubmenu {
  const { actions } = input
  const items: NativeMenuItem[] = []
  if (input.canVisit('/workbench')) items.push({ text: '工作台', action: () => actions.navigate('/workbench') })
  items.push(
    { text: '快速搜索…', action: actions.toggleSearch },
    { text: '后退', action: actions.back, accelerator: 'CmdOrCtrl+[' },
    { text: '前进', action: actions.forward, accelerator: 'CmdOrCtrl+]' },
  )
  const links = QUICK_LINKS.filter((link) => input.canVisit(link.path))
  if (links.length > 0) {
    items.push(separator())
    for (const link of links) items.push({ text: link.text, action: () => actions.navigate(link.path) })
  }
  if (input.menuTree.length > 0) items.push(separator(), ...treeItems(input.menuTree, actions.navigate))
  return { text: '前往', items }
}

/** The whole application menu, signed in or signed out. */
export function buildNativeMenu(input: MenuBarInput): NativeSubmenu[] {
  if (!input.signedIn) return [appSubmenu(input), editSubmenu(), windowSubmenu()]
  return [
    appSubmenu(input),
    editSubmenu(),
    goSubmenu(input),
    {
      text: '显示',
      items: [{ text: '切换侧边栏', action: input.actions.toggleSidebar }, separator(), { item: 'Fullscreen', text: '进入全屏幕' }],
    },
    windowSubmenu(),
  ]
}

/** Whether the native menu may be built on this page: desktop host on a Mac. */
export function nativeMenuSupported(desktop: boolean, userAgent: string): boolean {
  return desktop && (userAgent.includes('Macintosh') || userAgent.includes('MacIntel'))
}

/** Turns a description into plain data for the host: actions get ids, handlers are returned in a table. */
export function serializeNativeMenu(menu: NativeSubmenu[]) {
  const handlers = new Map<string, () => void>()
  let next = 0
  const convert = (item: NativeMenuItem): Record<string, unknown> => {
    if ('items' in item) return { text: item.text, items: item.items.map(convert) }
    if ('action' in item) {
      const id = `m${next++}`
      handlers.set(id, item.action)
      const out: Record<string, unknown> = { id, text: item.text, enabled: item.enabled ?? true }
      if (item.accelerator) out.accelerator = item.accelerator
      return out
    }
    return { item: item.item, ...(item.text ? { text: item.text } : {}) }
  }
  return { items: menu.map(convert), handlers }
}
