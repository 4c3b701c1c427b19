import { describe, expect, it } from 'vitest'
import { isCommandShortcut, isMacUserAgent, shortcutRows } from './shortcuts'

const key = (k: string, mods: Partial<KeyboardEvent> = {}) =>
  ({ key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, isComposing: false, ...mods }) as KeyboardEvent

describe('shortcuts', () => {
  it.each([
    [key('/', { ctrlKey: true }), true],
    [key('/', { metaKey: true }), true],
    [key('K', { ctrlKey: true }), false],
    [key('/', { ctrlKey: true, shiftKey: true }), false],
    [key('/', { metaKey: true, altKey: true }), false],
    [key('/', { ctrlKey: true, isComposing: true }), false],
    [key('/'), false],
  ])('matches Ctrl or Command + / (%#)', (event, expected) => {
    expect(isCommandShortcut(event, '/')).toBe(expected)
  })

  it('names modifiers per platform and hides the entry shortcut without the right', () => {
    expect(isMacUserAgent('Mozilla/5.0 (Macintosh; Intel Mac OS X)')).toBe(true)
    expect(isMacUserAgent('Mozilla/5.0 (Windows NT 10.0)')).toBe(false)
    expect(shortcutRows(true, true).map((r) => r.keys.join('+'))).toEqual(['Command+K', 'Option+N', 'Command+/'])
    expect(shortcutRows(false, false).map((r) => `${r.label} ${r.keys.join('+')}`)).toEqual(['快速搜索 Ctrl+K', '查看快捷键 Ctrl+/'])
  })
})
