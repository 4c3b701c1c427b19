import { shallowRef } from 'vue'
import type { DragPayload } from './dropPlacement'

/** The one drag running in the designer (only one at a time). */
export const dragPayload = shallowRef<DragPayload | null>(null)

export function startDrag(event: DragEvent, payload: DragPayload) {
  dragPayload.value = payload
  if (event.dataTransfer) {
    event.dataTransfer.setData('text/plain', payload.type)
    event.dataTransfer.effectAllowed = payload.type.startsWith('new-') ? 'copy' : 'move'
  }
}

export function endDrag() {
  dragPayload.value = null
}
