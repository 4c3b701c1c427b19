// The centre's paging: page 1 replaces the list, later pages (asked with `before` = the last
// loaded notice) append only what is not there yet.

export function mergeNoticePage<T extends { id: string }>(loaded: readonly T[], page: readonly T[], first: boolean): T[] {
  if (first) return [...page]
  const seen = new Set(loaded.map((n) => n.id))
  return [...loaded, ...page.filter((n) => !seen.has(n.id))]
}

/** The query of the next page: the first without a cursor, later ones after the last loaded notice. */
export function nextPageQuery(loaded: readonly { id: string }[], first: boolean, pageSize = 20) {
  return first || loaded.length === 0 ? { page: 1, pageSize } : { pageSize, before: loaded[loaded.length - 1].id }
}

/** After "全部标为已读": every loaded item read; in the "未读" filter the list is reloaded (empty). */
export function markAllLoadedRead<T extends { readAt?: string }>(items: readonly T[], at: string): T[] {
  return items.map((n) => (n.readAt ? n : { ...n, readAt: at }))
}
