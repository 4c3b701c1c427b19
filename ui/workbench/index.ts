// Public surface of the workbench area.
export { getWorkbenchApi, listWorkbenchActivitiesApi, getWorkbenchTodosApi } from './api'
export type { WorkbenchData, WorkbenchQuery, WorkbenchRange, WorkbenchActivityItem, WorkbenchActivityPage, WorkbenchTodo } from './types'
