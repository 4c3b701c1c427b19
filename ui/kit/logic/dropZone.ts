import { onBeforeUnmount, onMounted, ref, toValue, type MaybeRefOrGetter } from 'vue'

export interface PasteContext {
  hasTarget: boolean
  enabled: boolean
  alreadyHandled: boolean
  pasteAnywhere: boolean
  pointerOver: boolean
  focusInside: boolean
}

/** Whether a paste in the window goes to the drop zone. */
export function takesPaste(c: PasteContext): boolean {
  return c.hasTarget && c.enabled && !c.alreadyHandled && (c.pasteAnywhere || c.pointerOver || c.focusInside)
}

export function imageFiles(list: FileList | File[] | null | undefined): File[] {
  return Array.from(list ?? []).filter((f) => typeof f.type === 'string' && f.type.startsWith('image/'))
}

const HANDLED = '__kitDropZoneHandled'

/** Image files from drag-and-drop onto the target and from pastes (see `takesPaste`). */
export function useDropZone(
  target: MaybeRefOrGetter<HTMLElement | null | undefined>,
  onFiles: (files: File[]) => void,
  options: { enabled?: MaybeRefOrGetter<boolean | undefined>; pasteAnywhere?: MaybeRefOrGetter<boolean | undefined> } = {},
) {
  const dragging = ref(false)
  let pointerOver = false
  const enabled = () => toValue(options.enabled) !== false
  const el = () => toValue(target) ?? null

  const onDragOver = (e: DragEvent) => {
    if (!enabled() || !e.dataTransfer?.types?.includes('Files')) return
    e.preventDefault()
    dragging.value = true
  }
  const onDragLeave = (e: DragEvent) => {
    const related = e.relatedTarget as Node | null
    if (!related || !el()?.contains(related)) dragging.value = false
  }
  const onDrop = (e: DragEvent) => {
    if (!enabled()) return
    e.preventDefault()
    dragging.value = false
    const files = imageFiles(e.dataTransfer?.files)
    if (files.length) onFiles(files)
  }
  const onEnter = () => (pointerOver = true)
  const onLeave = () => (pointerOver = false)
  const onPaste = (e: ClipboardEvent) => {
    const zone = el()
    const take = takesPaste({
      hasTarget: !!zone,
      enabled: enabled(),
      alreadyHandled: !!(e as unknown as Record<string, unknown>)[HANDLED],
      pasteAnywhere: !!toValue(options.pasteAnywhere),
      pointerOver,
      focusInside: !!zone && !!document.activeElement && zone.contains(document.activeElement),
    })
    if (!take) return
    const files = imageFiles(e.clipboardData?.files)
    if (!files.length) return
    ;(e as unknown as Record<string, unknown>)[HANDLED] = true
    onFiles(files)
  }

  let bound: HTMLElement | null = null
  onMounted(() => {
    bound = el()
    bound?.addEventListener('dragover', onDragOver)
    bound?.addEventListener('dragleave', onDragLeave)
    bound?.addEventListener('drop', onDrop)
    bound?.addEventListener('pointerenter', onEnter)
    bound?.addEventListener('pointerleave', onLeave)
    window.addEventListener('paste', onPaste)
  })
  onBeforeUnmount(() => {
    bound?.removeEventListener('dragover', onDragOver)
    bound?.removeEventListener('dragleave', onDragLeave)
    bound?.removeEventListener('drop', onDrop)
    bound?.removeEventListener('pointerenter', onEnter)
    bound?.removeEventListener('pointerleave', onLeave)
    window.removeEventListener('paste', onPaste)
  })
  return { dragging }
}
