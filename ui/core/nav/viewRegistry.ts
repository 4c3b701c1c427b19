// Page components by view key. Each business area folder may offer a `views.ts`
// exporting `views: Record<viewKey, () => Promise<unknown>>`; a key that no area
// provides yet opens a neutral placeholder page. A page that the first paint waits for
// (the sign-in page) may be given as the component itself, so that it comes with the entry.
import { defineComponent, h, type Component } from 'vue'
import PlaceholderView from '../components/PlaceholderView.vue'

export type ViewLoader = () => Promise<unknown>
export type AreaView = ViewLoader | Component

const areaModules = import.meta.glob<{ views?: Record<string, AreaView> }>('../../*/views.ts', { eager: true })

function isAreaView(view: unknown): view is AreaView {
  return typeof view === 'function' || (typeof view === 'object' && view !== null)
}

const areaViews: Record<string, AreaView> = {}
for (const mod of Object.values(areaModules)) {
  for (const [key, view] of Object.entries(mod.views ?? {})) {
    if (isAreaView(view) && !(key in areaViews)) areaViews[key] = view
  }
}

/** Page titles used by placeholders. */
export const viewTitles: Record<string, string> = {
  login: '登录',
  register: '注册',
  'select-workspace': '选择工作台',
  'change-initial-credentials': '修改初始账号',
  'no-access': '无权访问',
  layout: '工作台',
  'phone-upload': '手机上传',
  'account-entry': '录入账号',
  workbench: '工作台',
  accounts: '账号管理',
  tasks: '任务中心',
  'auto-pricing': '智能改价',
  'channel-accounts': '店铺管理',
  'selection-entries': '访问入口',
  'selection-stats': '访问统计',
  'statistics-report': '数据统计',
  'account-options': '业务字典',
  organization: '部门与员工',
  'company-profile': '公司信息',
  users: '用户管理',
  roles: '角色管理',
  reports: '报表推送',
  tenants: '租户管理',
  'platform-accounts': '租户账号',
  'tenant-tasks': '租户任务',
  games: '游戏列表',
  'game-servers': '游戏区服',
  platforms: '交易平台',
  'platform-settings': '全局设置',
  'api-keys': 'API 密钥',
  'operation-logs': '操作日志',
  'slow-sql': '慢 SQL',
  'slow-requests': '慢接口',
  'platform-risk': '平台风控',
  'platform-push': '通信日志',
  'task-steps': '任务步骤',
  'inventory-sync': '同步明细',
  'store-sessions': '店铺会话',
  'business-settings': '业务配置',
  'platform-profile': '平台设置',
  'selection-settings': '选号页',
  'user-profile': '我的资料',
  'security-settings': '安全',
  'login-devices': '登录记录',
}

/** Whether an area provides a real page for the key. */
export function hasAreaView(key: string): boolean {
  return key in areaViews
}

const placeholderCache = new Map<string, Component>()

function placeholderFor(key: string): Component {
  let component = placeholderCache.get(key)
  if (!component) {
    const title = viewTitles[key] ?? key
    component = defineComponent({
      name: `Placeholder_${key.replace(/[^a-zA-Z0-9]/g, '_')}`,
      render: () => h(PlaceholderView, { title }),
    })
    placeholderCache.set(key, component)
  }
  return component
}

/** The route component for the view key: the area's loader or component, else a placeholder. */
export function viewComponent(key: string): Component | (() => Promise<unknown>) {
  return areaViews[key] ?? placeholderFor(key)
}

/** Every key has a page (the placeholder stands in until an area provides one). */
export const viewRegistry = new Proxy({} as Record<string, Component | (() => Promise<unknown>)>, {
  get: (_t, key) => (typeof key === 'string' ? viewComponent(key) : undefined),
  has: (_t, key) => typeof key === 'string',
})

/** Adds views at run time (tests). */
export function registerViews(views: Record<string, AreaView>) {
  Object.assign(areaViews, views)
}
