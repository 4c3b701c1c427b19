// What an area tells the core about its pages. Each area folder has a `views.ts` that exports
// plain data (no work on import): `views`, and where needed `headerWidgets` and `imageField`.
// The core builds menus, view policies, titles and routes from the union of all areas.
import type { Component } from 'vue'
import type { WorkspaceKind } from '../identity/identity'
import type { PermissionKey } from '../contract.gen'

export type ViewLoader = () => Promise<unknown>
/** A loader, or (for a page the first paint waits for) the component itself. */
export type AreaView = ViewLoader | Component

/** Permissions that open a view, per workspace kind. */
export interface ViewPolicy {
  tenantPermission?: PermissionKey
  platformPermission?: PermissionKey
  superOnly?: boolean
  fullscreen?: boolean
}

export type SettingsHubId = 'organization' | 'system' | 'personal'

export interface ViewDeclaration {
  /** The view key (unique over all areas). */
  key: string
  /** Page title: menu label, settings tab label, placeholder title. */
  title: string
  /** The page; absent: the placeholder page with the title. */
  load?: AreaView
  /** Workspace kinds that have the page (menu items and settings tabs). */
  scope?: WorkspaceKind | 'both'
  /** Address of a menu item or settings tab. */
  path?: string
  /** Permission that opens the page; a page without one is open to every signed-in user. */
  policy?: ViewPolicy
  /** A menu item: `parent` is a key of the core's menu skeleton ('' or absent: top level). */
  menu?: { parent?: string; sort: number; icon?: Component }
  /** A tab of a settings hub, ordered by `sort` within the hub. */
  settings?: { hub: SettingsHubId; sort: number }
}

/** The exports of a `ui/<area>/views.ts`. */
export interface AreaModule {
  views?: readonly ViewDeclaration[]
  /** Components the signed-in frame shows in its header places (by place name). */
  headerWidgets?: Readonly<Record<string, Component>>
  /** The form engine's control for "image" fields. */
  imageField?: Component
}
