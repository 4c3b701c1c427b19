// The sign-in page's markup comes with index.html and shows before the app runs. What the user did
// in it meanwhile, typing into a field or focusing one, must survive the takeover (hydration): Vue
// writes its own model into every bound field as it takes the markup over.

type Field = HTMLInputElement | HTMLTextAreaElement

const checkable = (field: Field): field is HTMLInputElement =>
  field instanceof HTMLInputElement && (field.type === 'checkbox' || field.type === 'radio')

/**
 * Notes the fields under `root` the user has changed and the focused element; the returned
 * function, called once the app has taken the markup over, gives each field the user's value back
 * (through the events a bound field listens to) and lets the focused field react to its focus.
 */
export function keepEarlyInput(root: HTMLElement): () => void {
  const fields = Array.from(root.querySelectorAll<Field>('input, textarea'))
  const changed = fields.flatMap((field): Array<{ field: Field; value: string | boolean }> => {
    if (checkable(field)) return field.checked !== field.defaultChecked ? [{ field, value: field.checked }] : []
    return field.value !== field.defaultValue ? [{ field, value: field.value }] : []
  })
  const active = root.contains(document.activeElement) ? (document.activeElement as HTMLElement) : null
  return () => {
    for (const { field, value } of changed) {
      if (!field.isConnected) continue
      if (checkable(field)) {
        field.checked = value as boolean
        field.dispatchEvent(new Event('change'))
      } else {
        field.value = value as string
        field.dispatchEvent(new Event('input'))
      }
    }
    if (active && active.isConnected && document.activeElement === active) active.dispatchEvent(new FocusEvent('focus'))
  }
}
