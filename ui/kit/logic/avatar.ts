const files = import.meta.glob('../avatars/*.svg', { eager: true, query: '?url', import: 'default' }) as Record<string, string>

export interface BuiltinAvatar {
  id: string
  src: string
}

/** The twelve built-in pictures, "builtin:01" … "builtin:12", ordered by id. */
export const builtinAvatars: BuiltinAvatar[] = Object.keys(files)
  .sort()
  .map((path) => ({ id: `builtin:${path.slice(-6, -4)}`, src: files[path] }))

const SAFE_PICTURE = /^data:image\/(png|jpe?g|webp|gif|svg\+xml);/i

/**
 * The picture address of an avatar value. Built-in references resolve to their picture (unknown ones
 * to nothing); otherwise only inline pictures and https addresses are used, so a stored value cannot
 * make every viewer load an arbitrary address.
 */
export function avatarSource(value: string | null | undefined): string {
  if (!value) return ''
  if (value.startsWith('builtin:')) return builtinAvatars.find((a) => a.id === value)?.src ?? ''
  if (SAFE_PICTURE.test(value) || /^https:\/\//i.test(value)) return value
  return ''
}

/** Fallback initial: the first character (code point) of the trimmed name, upper-cased, or "用". */
export function avatarInitial(name: string | null | undefined): string {
  const first = Array.from((name ?? '').trim())[0]
  return first ? first.toUpperCase() : '用'
}

/** Alternative text of an avatar picture. */
export function avatarAlt(name: string | null | undefined): string {
  const n = (name ?? '').trim()
  return `${n || '用户'}的头像`
}
