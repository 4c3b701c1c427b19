// The notification centre's service calls: the caller's own notices in the current workspace
// (tenant paths, or their "/saas" twins on the platform).
import { apiClient, type ApiRequestOptions } from '@/core'
import type { ReportDocument } from '@/reports'

export type NoticeKind = 'report' | 'import-template'

export interface Notice {
  id: string
  kind: NoticeKind
  reportType?: string
  reportName?: string
  title: string
  periodLabel?: string
  createdAt: string
  /** Absent while unread. */
  readAt?: string
  content?: ReportDocument
  body?: string
}

export interface NoticePage {
  items: Notice[]
  total: number
  unread: number
}

export interface NoticeQuery {
  page?: number
  pageSize?: number
  status?: 'unread' | 'read'
  /** Items strictly after this notice, in list order. */
  before?: string
}

const enc = encodeURIComponent
const base = (platform: boolean) => (platform ? '/saas/notifications' : '/notifications')

export function listNotificationsApi(query: NoticeQuery = {}, options?: ApiRequestOptions): Promise<NoticePage> {
  return apiClient.get(base(false), { ...options, params: { ...query } })
}
export function listSaasNotificationsApi(query: NoticeQuery = {}, options?: ApiRequestOptions): Promise<NoticePage> {
  return apiClient.get(base(true), { ...options, params: { ...query } })
}
export function markNotificationReadApi(id: string): Promise<void> {
  return apiClient.post(`${base(false)}/${enc(id)}/actions/read`)
}
export function markSaasNotificationReadApi(id: string): Promise<void> {
  return apiClient.post(`${base(true)}/${enc(id)}/actions/read`)
}
export function markAllNotificationsReadApi(): Promise<void> {
  return apiClient.post(`${base(false)}/actions/read-all`)
}
export function markAllSaasNotificationsReadApi(): Promise<void> {
  return apiClient.post(`${base(true)}/actions/read-all`)
}

/** The calls of one workspace. */
export function noticeCalls(platform: boolean) {
  return platform
    ? { list: listSaasNotificationsApi, read: markSaasNotificationReadApi, readAll: markAllSaasNotificationsReadApi }
    : { list: listNotificationsApi, read: markNotificationReadApi, readAll: markAllNotificationsReadApi }
}

export interface WorkbenchTodo {
  key: string
  label: string
  count: number
  amount?: string
  path: string
  online?: boolean
}

let todosLoader: (() => Promise<WorkbenchTodo[]>) | null = null

/** The workbench area tells the bell how its to-do counters are read; until then the bell shows none. */
export function setWorkbenchTodosLoader(loader: (() => Promise<WorkbenchTodo[]>) | null) {
  todosLoader = loader
}

/** The workbench's to-do counters (tenant users with dashboard.view). */
export function loadWorkbenchTodos(): Promise<WorkbenchTodo[]> {
  return todosLoader ? todosLoader() : Promise.resolve([])
}
