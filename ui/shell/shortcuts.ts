// Global keyboard shortcuts of the signed-in layout.

export function isMacUserAgent(userAgent: string): boolean {
  return ['Macintosh', 'MacIntel', 'MacPPC', 'Mac68K'].some((word) => userAgent.includes(word))
}

type KeyEventLike = Pick<KeyboardEvent, 'key' | 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey' | 'isComposing'>

/** Ctrl or Command (either, on every platform) with `key`, without Alt or Shift, outside an input method. */
export function isCommandShortcut(event: KeyEventLike, key: string): boolean {
  if (event.isComposing || event.altKey || event.shiftKey) return false
  if (!event.ctrlKey && !event.metaKey) return false
  return event.key.toLowerCase() === key
}

export interface ShortcutRow {
  label: string
  keys: string[]
  description: string
}

export function shortcutRows(mac: boolean, canCreateAccount: boolean): ShortcutRow[] {
  const command = mac ? 'Command' : 'Ctrl'
  const option = mac ? 'Option' : 'Alt'
  const rows: ShortcutRow[] = [{ label: '快速搜索', keys: [command, 'K'], description: '搜索页面、账号与功能' }]
  if (canCreateAccount)
    rows.push({
      label: '录入账号',
      keys: [option, 'N'],
      description: '在任意页面打开录入弹窗，只填基础信息即可保存入库',
    })
  rows.push({ label: '查看快捷键', keys: [command, '/'], description: '打开本页快捷键说明' })
  return rows
}
