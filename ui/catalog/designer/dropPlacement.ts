// Where a drop on the designer canvas lands.

export type DragPayload =
  { type: 'new-field'; control: string } | { type: 'field'; key: string } | { type: 'new-group' } | { type: 'group'; key: string }

export type DropIndicator = { kind: 'field'; groupId: string; before?: string } | { kind: 'group'; before?: string }

export interface Box {
  left: number
  top: number
  width: number
  height: number
}

export const isFieldPayload = (p: DragPayload | null | undefined) => p?.type === 'new-field' || p?.type === 'field'
export const isGroupPayload = (p: DragPayload | null | undefined) => p?.type === 'new-group' || p?.type === 'group'

/**
 * A field dragged over a tile: before that tile, or before the next tile of the
 * section when the pointer is past the tile's middle (vertical middle for a
 * full-width tile, horizontal otherwise).
 */
export function fieldIndicatorOverTile(
  groupId: string,
  sectionKeys: readonly string[],
  tileKey: string,
  fullWidth: boolean,
  box: Box,
  x: number,
  y: number,
): DropIndicator {
  const pastMiddle = fullWidth ? y > box.top + box.height / 2 : x > box.left + box.width / 2
  if (!pastMiddle) return { kind: 'field', groupId, before: tileKey }
  const next = sectionKeys[sectionKeys.indexOf(tileKey) + 1]
  return next ? { kind: 'field', groupId, before: next } : { kind: 'field', groupId }
}

/**
 * A group dragged over a section: the ungrouped section means before the first
 * group; a group section means before it, or before the next group when the
 * pointer is in its lower half.
 */
export function groupIndicatorOverSection(groupKeys: readonly string[], sectionKey: string | null, box: Box, y: number): DropIndicator {
  if (sectionKey === null) return groupKeys.length ? { kind: 'group', before: groupKeys[0] } : { kind: 'group' }
  if (y <= box.top + box.height / 2) return { kind: 'group', before: sectionKey }
  const next = groupKeys[groupKeys.indexOf(sectionKey) + 1]
  return next ? { kind: 'group', before: next } : { kind: 'group' }
}

export const sameIndicator = (a: DropIndicator | null, b: DropIndicator | null) => JSON.stringify(a) === JSON.stringify(b)
