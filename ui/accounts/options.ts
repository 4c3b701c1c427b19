// Option lists of the account editor, the inventory filters and the entry dialog.
import type { DictionaryType } from '@/core'

export interface OptionItem {
  value: string
  label: string
  disabled?: boolean
}

export interface AccountTypeLike {
  code: string
  name: string
  enabled: boolean
  sortOrder?: number
}
export interface GameLike {
  id: string
  name: string
  enabled?: boolean
  accountTypes?: AccountTypeLike[]
}
export interface ServerLike {
  id: string
  gameId: string
  parentId?: string
  name: string
  enabled: boolean
  selectable?: boolean
}
export interface DictionaryItemLike {
  id: string
  type?: string
  label?: string
  name?: string
  enabled?: boolean
}
export interface EmployeeLike {
  id: string
  name?: string
  displayName?: string
  enabled?: boolean
  canRecover?: boolean
  roles?: string[]
}

const DISABLED_MARK = '（已停用）'
const NONE = '__none'

export function accountTypeOptions(game: GameLike | null | undefined, current?: string | null): OptionItem[] {
  const types = (game?.accountTypes ?? []).filter((t) => t.enabled || (current && t.code === current))
  return [...types]
    .sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0))
    .map((t) => ({ value: t.code, label: t.enabled ? t.name : t.name + DISABLED_MARK }))
}

export function accountTypeLabel(game: GameLike | null | undefined, code?: string | null): string {
  if (!code || code === NONE) return ''
  return game?.accountTypes?.find((t) => t.code === code)?.name ?? code
}

export function hasSelectableServers(servers: readonly ServerLike[], gameId?: string | null): boolean {
  return servers.some((s) => s.gameId === gameId && s.enabled && s.selectable !== false)
}

/** Region-to-server path of a server, joined by " / ". */
export function serverPath(servers: readonly ServerLike[], server: ServerLike): string {
  const byId = new Map(servers.map((s) => [s.id, s]))
  const names = [server.name]
  const seen = new Set([server.id])
  let cur = server
  while (cur.parentId) {
    const parent = byId.get(cur.parentId)
    if (!parent || parent.gameId !== server.gameId || seen.has(parent.id)) break
    seen.add(parent.id)
    names.unshift(parent.name)
    cur = parent
  }
  return names.join(' / ')
}

export function serverOptions(servers: readonly ServerLike[], gameId?: string | null, current?: string | null): OptionItem[] {
  return servers
    .filter((s) => !gameId || s.gameId === gameId)
    .filter((s) => (s.enabled && s.selectable !== false) || (current && s.id === current))
    .map((s) => ({ value: s.id, label: serverPath(servers, s) + (s.enabled ? '' : DISABLED_MARK) }))
}

export function serverLabel(servers: readonly ServerLike[], id?: string | null): string {
  if (!id || id === NONE) return ''
  const s = servers.find((x) => x.id === id)
  return s ? serverPath(servers, s) : id
}

export function accountClassText(
  games: readonly GameLike[],
  servers: readonly ServerLike[],
  account: { gameId?: string; accountType?: string; serverId?: string },
): string {
  const game = games.find((g) => g.id === account.gameId)
  return [accountTypeLabel(game, account.accountType), serverLabel(servers, account.serverId)].filter(Boolean).join(' · ')
}

function itemLabel(item: DictionaryItemLike): string {
  return item.label || item.name || item.id
}

export function dictionaryOptions(
  items: readonly DictionaryItemLike[],
  type: DictionaryType,
  selected: readonly string[] = [],
): OptionItem[] {
  return items
    .filter((i) => i.type === type && (i.enabled !== false || selected.includes(i.id)))
    .map((i) =>
      i.enabled === false ? { value: i.id, label: itemLabel(i) + DISABLED_MARK, disabled: true } : { value: i.id, label: itemLabel(i) },
    )
}

export function accountTagOptions(
  catalog: { data: { 'dictionary-items'?: DictionaryItemLike[] } },
  selected: readonly string[] = [],
): OptionItem[] {
  return dictionaryOptions(catalog.data['dictionary-items'] ?? [], 'account_tag', selected)
}

export function canRecover(employee: EmployeeLike): boolean {
  return employee.canRecover ?? (employee.roles ?? []).includes('recovery')
}

export function recoveryEmployeeOptions(employees: readonly EmployeeLike[]): OptionItem[] {
  return employees.filter((e) => e.enabled !== false && canRecover(e)).map((e) => ({ value: e.id, label: e.displayName || e.name || e.id }))
}
