// Pages of the shell by view key (collected by the core's view registry). The sign-in page comes
// with the entry: the desktop window opens on it, and its form should not wait for another module.
import type { Component } from 'vue'
import LoginView from './entry/LoginView.vue'

export const views: Record<string, (() => Promise<unknown>) | Component> = {
  login: LoginView,
  register: () => import('./entry/RegisterView.vue'),
  'select-workspace': () => import('./entry/SelectWorkspaceView.vue'),
  'change-initial-credentials': () => import('./entry/ChangeInitialCredentialsView.vue'),
  'no-access': () => import('./entry/NoAccessView.vue'),
  layout: () => import('./layout/ShopLayout.vue'),
}
