// The workbench's service calls: the dashboard, the team feed and the to-do counters.
import { apiClient, type ApiRequestOptions } from '@/core'
import type { WorkbenchActivityPage, WorkbenchData, WorkbenchQuery, WorkbenchTodo } from './types'

export type * from './types'

export function getWorkbenchApi(query: WorkbenchQuery, options: ApiRequestOptions = {}): Promise<WorkbenchData> {
  return apiClient.get<WorkbenchData>('/workbench', { ...options, params: { ...query } })
}

export function listWorkbenchActivitiesApi(
  params: { cursor?: string } = {},
  options: ApiRequestOptions = {},
): Promise<WorkbenchActivityPage> {
  return apiClient.get<WorkbenchActivityPage>('/workbench/activities', {
    ...options,
    params: params.cursor ? { cursor: params.cursor } : {},
  })
}

export function getWorkbenchTodosApi(options: ApiRequestOptions = {}): Promise<{ todos: WorkbenchTodo[] }> {
  return apiClient.get<{ todos: WorkbenchTodo[] }>('/workbench/todos', options)
}
