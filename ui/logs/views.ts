// Pages of "系统" › "运维日志" (see ViewDeclaration in @/core).
import type { ViewDeclaration } from '@/core'

const LOGS = { platformPermission: 'platform.operation-logs.view' } as const

export const views: readonly ViewDeclaration[] = [
  {
    key: 'operation-logs',
    title: '操作日志',
    load: () => import('./OperationLogsView.vue'),
    scope: 'platform',
    path: '/logs/operations',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 1 },
  },
  {
    key: 'slow-sql',
    title: '慢 SQL',
    load: () => import('./SlowSQLView.vue'),
    scope: 'platform',
    path: '/logs/slow-sql',
    policy: { platformPermission: 'platform.slow-sql.view' },
    menu: { parent: 'ops-group', sort: 2 },
  },
  {
    key: 'slow-requests',
    title: '慢接口',
    load: () => import('./SlowRequestsView.vue'),
    scope: 'platform',
    path: '/logs/slow-requests',
    policy: { platformPermission: 'platform.slow-requests.view' },
    menu: { parent: 'ops-group', sort: 3 },
  },
  {
    key: 'platform-risk',
    title: '平台风控',
    load: () => import('./PlatformRiskLogsView.vue'),
    scope: 'platform',
    path: '/logs/platform-risk',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 4 },
  },
  {
    key: 'platform-push',
    title: '通信日志',
    load: () => import('./PlatformPushLogsView.vue'),
    scope: 'platform',
    path: '/logs/platform-push',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 5 },
  },
  {
    key: 'task-steps',
    title: '任务步骤',
    load: () => import('./TaskStepLogsView.vue'),
    scope: 'platform',
    path: '/logs/task-steps',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 6 },
  },
  {
    key: 'inventory-sync',
    title: '同步明细',
    load: () => import('./InventorySyncLogsView.vue'),
    scope: 'platform',
    path: '/logs/inventory-sync',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 7 },
  },
  {
    key: 'store-sessions',
    title: '店铺会话',
    load: () => import('./StoreSessionLogsView.vue'),
    scope: 'platform',
    path: '/logs/store-sessions',
    policy: LOGS,
    menu: { parent: 'ops-group', sort: 8 },
  },
]
