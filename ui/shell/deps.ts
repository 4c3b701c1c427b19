// Everything the shell takes from the interface core and the component kit.
export {
  apiClient,
  changeInitialCredentialsApi,
  Channel,
  defaultLandingPath,
  filterMenuTree,
  findTabsOwner,
  getAuthStatusApi,
  getCurrentIdentityApi,
  hubMenuItems,
  identityMenuTree,
  invoke,
  isDesktopHost,
  isPlatformWorkspace,
  listWorkspacesApi,
  loginApi,
  logoutApi,
  menuResetCount,
  normalizeLegacyPath,
  openConfirm,
  pageActivityKey,
  pagePendingKey,
  pageTitles,
  providePageTabs,
  registerTenantApi,
  resetIdentity,
  roleText,
  runWithToast,
  safeRedirect,
  useSessionBootstrap,
  showApiError,
  switchTenantApi,
  useAppUpdate,
  useIdentity,
  usePlatformProfile,
  useRouteAccess,
  workspaceKind,
} from '@/core'
export type { IdentityRecord, MenuNode, WorkspaceOption } from '@/core'
export { toast } from 'vue-sonner'

import { openConfirm } from '@/core'

/** The confirmation service (drawn by the kit once it registers itself with the core). */
export const dialog = { confirm: openConfirm }

export {
  builtinAvatars,
  Button,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogHeader,
  DialogTitle,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
  Empty,
  EmptyContent,
  EmptyDescription,
  EmptyHeader,
  EmptyMedia,
  EmptyTitle,
  HoverCard,
  HoverCardContent,
  HoverCardTrigger,
  Input,
  Kbd,
  KbdGroup,
  Label,
  ScrollArea,
  Separator,
  Spinner,
  TooltipButton,
} from '@/kit'

// Stand-ins until the kit offers its sidebar pieces and the user avatar.
export {
  SidebarCollapsible,
  SidebarGroup,
  SidebarItem,
  SidebarLayout,
  SidebarPanel,
  SidebarSeparator,
  useSidebar,
} from './fallback/sidebar'
export { default as UserAvatar } from './fallback/UserAvatar.vue'
