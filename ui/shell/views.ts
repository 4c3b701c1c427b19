// Pages of the shell (see ViewDeclaration in @/core). The sign-in page comes with the entry: the
// desktop window opens on it, and its form should not wait for another module.
import type { ViewDeclaration } from './deps'
import LoginView from './entry/LoginView.vue'

export const views: readonly ViewDeclaration[] = [
  { key: 'login', title: '登录', load: LoginView },
  { key: 'register', title: '注册', load: () => import('./entry/RegisterView.vue') },
  { key: 'select-workspace', title: '选择工作台', load: () => import('./entry/SelectWorkspaceView.vue') },
  { key: 'change-initial-credentials', title: '修改初始账号', load: () => import('./entry/ChangeInitialCredentialsView.vue') },
  { key: 'no-access', title: '无权访问', load: () => import('./entry/NoAccessView.vue') },
  { key: 'layout', title: '工作台', load: () => import('./layout/WorkbenchLayout.vue') },
]
