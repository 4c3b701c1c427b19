import { describe, expect, it } from 'vitest'
import { avatarAlt, avatarInitial, avatarSource, builtinAvatars } from './avatar'

describe('avatars', () => {
  it('resolves built-in and allowed picture values only', () => {
    expect(builtinAvatars.map((a) => a.id)).toEqual(Array.from({ length: 12 }, (_, i) => `builtin:${String(i + 1).padStart(2, '0')}`))
    expect(avatarSource('builtin:01')).toBe(builtinAvatars[0].src)
    expect(avatarSource('builtin:13')).toBe('')
    expect(avatarSource('')).toBe('')
    expect(avatarSource('https://x.test/a.png')).toBe('https://x.test/a.png')
    expect(avatarSource('data:image/png;base64,AAAA')).toBe('data:image/png;base64,AAAA')
    expect(avatarSource('http://x.test/a.png')).toBe('')
    expect(avatarSource('javascript:alert(1)')).toBe('')
  })

  it('initial and alt text', () => {
    expect(avatarInitial(' alice ')).toBe('A')
    expect(avatarInitial('𠮷野')).toBe('𠮷')
    expect(avatarInitial('')).toBe('用')
    expect(avatarAlt('')).toBe('用户的头像')
    expect(avatarAlt('张三')).toBe('张三的头像')
  })
})
