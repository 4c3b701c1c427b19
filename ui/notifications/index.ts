// Public surface of the notifications area.
export { setWorkbenchTodosLoader, type WorkbenchTodo, type Notice } from './api'
