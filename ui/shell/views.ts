// Pages of the shell by view key (collected by the core's view registry).
export const views: Record<string, () => Promise<unknown>> = {
  login: () => import('./entry/LoginView.vue'),
  register: () => import('./entry/RegisterView.vue'),
  'select-workspace': () => import('./entry/SelectWorkspaceView.vue'),
  'change-initial-credentials': () => import('./entry/ChangeInitialCredentialsView.vue'),
  'no-access': () => import('./entry/NoAccessView.vue'),
  layout: () => import('./layout/ShopLayout.vue'),
}
