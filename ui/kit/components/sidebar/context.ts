import { inject, type ComputedRef, type InjectionKey, type Ref } from 'vue'

export type SidebarSide = 'leading' | 'trailing'
export interface SidebarPanelInfo {
  collapsed: boolean
  collapsible: 'icon' | 'offcanvas'
}
export interface SidebarLayoutContext {
  panels: Record<SidebarSide, SidebarPanelInfo | null>
}
export interface SidebarPanelContext {
  folded: ComputedRef<boolean>
  collapsed: Ref<boolean>
}
export const sidebarLayoutKey: InjectionKey<SidebarLayoutContext> = Symbol('sidebarLayout')
export const sidebarSideKey: InjectionKey<SidebarSide> = Symbol('sidebarSide')
export const sidebarPanelKey: InjectionKey<SidebarPanelContext> = Symbol('sidebarPanel')

export function usePanelFold() {
  return inject(sidebarPanelKey, null)
}
