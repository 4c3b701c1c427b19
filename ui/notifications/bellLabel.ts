// The bell's badge and accessible label, and the guard that lets only the latest refresh apply.

export interface BellCounts {
  unread: number
  /** To-dos with a count above 0; counted only in a tenant with dashboard.view. */
  todos: number
}

export function bellBadge({ unread, todos }: BellCounts): string {
  const n = unread + todos
  if (n <= 0) return ''
  return n > 99 ? '99+' : String(n)
}

export function bellAccessibleLabel({ unread, todos }: BellCounts): string {
  return unread + todos > 0 ? `通知，${unread} 条未读，${todos} 项待办` : '通知'
}

/** Counts the to-dos shown in the badge. */
export function activeTodoCount(todos: readonly { count: number }[], shown: boolean): number {
  return shown ? todos.filter((t) => t.count > 0).length : 0
}

/**
 * A generation counter: `start()` returns a token, `current(token)` tells whether no later
 * refresh started since, so a slow older answer never overwrites a newer one.
 */
export function createGeneration() {
  let latest = 0
  return {
    start: () => ++latest,
    current: (token: number) => token === latest,
  }
}
