// Public surface of the interface core. Other folders import only from '@/core'.

export * from './config'
export * from './contract.gen'
export { isDesktopHost, hostPlatform, invoke, Channel, openExternal } from './host/bridge'

export {
  apiClient,
  ApiError,
  AUTH_EXPIRED_EVENT,
  CONNECTION_ERROR_MESSAGE,
  TEMPORARY_OUTAGE_MESSAGE,
  INVALID_IDENTITY_MESSAGE,
  GENERIC_TOAST_TEXT,
  DEFAULT_TIMEOUT_MS,
  LONG_TIMEOUT_MS,
  serializeQuery,
  showApiError,
  runWithToast,
  withIdempotencyKey,
  newIdempotencyKey,
  downloadBase64File,
  base64ToBytes,
  toastText,
} from './api/client'
export type { ApiClient, ApiRequestOptions, FilePayload, PagedQuery, PagedResult } from './api/client'

export { postEncrypted, patchEncrypted, getJwePublicKeysApi, encryptJweBody, parseJwePublicKeys, JWE_ERRORS } from './api/jwe'
export type { JwePublicKey, JweProtectedHeader } from './api/jwe'

export {
  emptyIdentity,
  parseIdentity,
  hasPermission,
  isPlatformWorkspace,
  isPlatformSuperAdmin,
  workspaceKind,
  roleText,
  isCatalogChangingKey,
  LEGACY_ROLE_BUNDLES,
} from './identity/identity'
export type { IdentityRecord, CompanyProfile, WorkspaceKind } from './identity/identity'
export { useIdentity, resetIdentity } from './identity/useIdentity'
export {
  authStatusConfirmed,
  getAuthStatusApi,
  prefetchAuthStatus,
  loginApi,
  getCurrentIdentityApi,
  logoutApi,
  changeInitialCredentialsApi,
  listWorkspacesApi,
  switchTenantApi,
} from './identity/authApi'
export type { WorkspaceOption, LoginBody } from './identity/authApi'

export {
  menuEntries,
  menuSkeleton,
  settingsHubSkeleton,
  buildNavigation,
  viewPolicies,
  settingsHubs,
  defaultMenuIcon,
  isViewAllowed,
  computeVisibleRows,
  buildMenuTree,
  filterMenuTree,
  findTabsOwner,
  findSettingsTab,
  hubMenuItems,
  hubMenuGroups,
  menusReady,
  menuVersion,
  menuResetCount,
  visibleMenuRows,
  visibleMenuRoutes,
  identityMenuTree,
  pageTitles,
  installMenuRoutes,
  resetMenuRoutes,
  canAccessPath,
  canOpenAccountEntry,
  defaultLandingPath,
  safeRedirect,
  normalizeLegacyPath,
} from './nav/menus'
export type { MenuEntry, MenuNode, MenuType, MenuSkeletonRow, Navigation, ViewPolicy, SettingsHub, SettingsTab } from './nav/menus'
export { viewRegistry, viewComponent, viewTitles, viewDeclarations, areaHeaderWidgets } from './nav/viewRegistry'
export type { ViewDeclaration, AreaModule, AreaView, SettingsHubId } from './nav/declare'
export { settingsRoutes, staticRoutes, useRouteAccess, canVisitLocation } from './nav/routes'

export { useSessionBootstrap, getAppRouter } from './bootstrap/session'
export { afterFirstPaint } from './bootstrap/afterPaint'
export { initialCredentialsRedirect, createSessionBootstrap } from './bootstrap/sessionBootstrap'
export type { BootstrapPhase, SessionBootstrap, InitializeOptions } from './bootstrap/sessionBootstrap'
export { runOnce } from './bootstrap/guard'
export { default as MultiStepLoader } from './components/MultiStepLoader.vue'
export type { LoaderStep } from './components/MultiStepLoader.vue'
export { default as PlaceholderView } from './components/PlaceholderView.vue'

export {
  useCatalog,
  catalogKinds,
  canReadCatalog,
  registerCatalogLoader,
  catalogLoader,
  registerAreaCatalogLoaders,
} from './stores/catalog'
export type { Catalog, CatalogKind, CatalogRecord, CatalogOption, CatalogLoader } from './stores/catalog'

export { useAppUpdate, isMajorUpgrade, parseReleaseNotes, releaseNotesTone, openReleaseHistory } from './update/appUpdate'
export type { UpdateOffer, ReleaseNotesSection } from './update/appUpdate'

export {
  useAppStore,
  useProvideAppStore,
  applyWindowMode,
  getCurrentAgentApi,
  getPlatformAgentApi,
  showCurrentAgentApi,
  openAgentsApp,
  openAgentsDownload,
  AGENT_APP_URL,
} from './stores/appStore'
export type { Agent, AgentStatus, PlatformAgentStatus, AppStore } from './stores/appStore'

export {
  providePageTabs,
  usePageTabs,
  usePageActive,
  pageActivity,
  pagePending,
  pageActivityKey,
  pagePendingKey,
  pageTabsKey,
  useDialogSubmission,
  confirmDiscard,
  useDeleteConfirm,
} from './pages/pageTabs'
export type { PageTab, PageTabModel, PageTabsHome, ConfirmDiscardOptions, DeleteConfirmOptions } from './pages/pageTabs'
export { registerConfirmService, openConfirm } from './pages/confirm'
export type { ConfirmOptions, ConfirmService, ConfirmHandle } from './pages/confirm'

export {
  useRecentNavigation,
  recentNavigationSignal,
  listRecentNavigationApi,
  recordRecentNavigationApi,
  listAccountViewsApi,
  saveAccountViewsApi,
} from './stores/recentNavigation'
export type { RecentNavigation, AccountView } from './stores/recentNavigation'

export {
  usePlatformProfile,
  defaultPlatformProfile,
  getPublicPlatformProfileApi,
  getPlatformProfileApi,
  updatePlatformProfileApi,
  registerTenantApi,
} from './stores/platformProfile'
export type { PlatformProfile, RegisterBody } from './stores/platformProfile'
export { framePageTabs } from './nav/pageFrame'
export type { FramePageTabs } from './nav/pageFrame'
