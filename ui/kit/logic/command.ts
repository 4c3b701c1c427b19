/** Text folded for matching: lower case, accents removed. */
export function foldText(text: string): string {
  return text
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .toLowerCase()
}

/** "Contains", ignoring case and accents; an empty search matches everything. */
export function commandMatches(text: string, search: string): boolean {
  if (!search) return true
  return foldText(text).includes(foldText(search))
}

/** Label of a chosen value: the option's label, or the value's own text. */
export function optionDisplayText<T extends { label: string; value: unknown }>(options: readonly T[], value: unknown): string {
  const values = Array.isArray(value) ? value : value === null || value === undefined ? [] : [value]
  return values.map((v) => options.find((o) => o.value === v)?.label ?? String(v)).join('、')
}
