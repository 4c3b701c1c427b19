// Pages that no area provides yet: each opens the placeholder page with its title. When an area
// builds one, it moves the row into its own `views.ts` and adds `load`.
import { markRaw } from 'vue'
import type { ViewDeclaration } from './declare'

const icon = markRaw
const LOGS = { platformPermission: 'platform.operation-logs.view' } as const

export const plannedViews: readonly ViewDeclaration[] = [
  // Platform workspace menu
  {
    key: 'operation-logs',
    title: '操作日志',
    scope: 'platform',
    path: '/logs/operations',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 1 },
  },
  {
    key: 'slow-sql',
    title: '慢 SQL',
    scope: 'platform',
    path: '/logs/slow-sql',
    policy: { platformPermission: 'platform.slow-sql.view' },
    menu: { parent: 'ops-group', sort: 2 },
  },
  {
    key: 'slow-requests',
    title: '慢接口',
    scope: 'platform',
    path: '/logs/slow-requests',
    policy: { platformPermission: 'platform.slow-requests.view' },
    menu: { parent: 'ops-group', sort: 3 },
  },
  {
    key: 'platform-risk',
    title: '平台风控',
    scope: 'platform',
    path: '/logs/platform-risk',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 4 },
  },
  {
    key: 'platform-push',
    title: '通信日志',
    scope: 'platform',
    path: '/logs/platform-push',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 5 },
  },
  {
    key: 'task-steps',
    title: '任务步骤',
    scope: 'platform',
    path: '/logs/task-steps',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 6 },
  },
  {
    key: 'inventory-sync',
    title: '同步明细',
    scope: 'platform',
    path: '/logs/inventory-sync',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 7 },
  },
  {
    key: 'store-sessions',
    title: '店铺会话',
    scope: 'platform',
    path: '/logs/store-sessions',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 8 },
  },
]
