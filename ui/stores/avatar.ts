/** The first character of the trimmed name, "?" for none. */
export function avatarInitial(name: string | undefined | null): string {
  const t = (name ?? '').trim()
  return t ? Array.from(t)[0] : '?'
}
