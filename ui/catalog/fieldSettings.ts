import { ACCOUNT_FIELDS, type AccountFieldEntry } from '@/core'
import type { Game, GameFieldSetting } from './types'

export interface GameFieldDefinition {
  key: string
  label: string
  defaultRequired?: true
  defaultHidden?: true
  noRequired?: true
}

/** The fixed account fields every game has, in display order (from the shared vocabulary). */
export const GAME_FIELD_DEFINITIONS: readonly GameFieldDefinition[] = (ACCOUNT_FIELDS as readonly AccountFieldEntry[])
  .filter((f) => f.perGame)
  .map((f) => ({
    key: f.key,
    label: f.label,
    ...(f.defaultRequired ? { defaultRequired: true as const } : {}),
    ...(f.defaultHidden ? { defaultHidden: true as const } : {}),
    ...(f.noRequired ? { noRequired: true as const } : {}),
  }))

const byKey = new Map(GAME_FIELD_DEFINITIONS.map((d) => [d.key, d]))

type GameLike = Pick<Game, 'fieldSettings'> | null | undefined

export function resolveGameFieldSetting(game: GameLike, key: string): GameFieldSetting {
  const def = byKey.get(key)
  if (!def) return { required: false, visible: true }
  const stored = game?.fieldSettings?.[key] as Partial<GameFieldSetting> | undefined
  const required = def.noRequired ? false : typeof stored?.required === 'boolean' ? stored.required : Boolean(def.defaultRequired)
  const visible = required ? true : typeof stored?.visible === 'boolean' ? stored.visible : !def.defaultHidden
  return { required, visible }
}

export function resolveGameFieldSettings(game: GameLike): Record<string, GameFieldSetting> {
  const out: Record<string, GameFieldSetting> = {}
  for (const def of GAME_FIELD_DEFINITIONS) out[def.key] = resolveGameFieldSetting(game, def.key)
  return out
}

/** Ticking or unticking "显示". */
export function toggleVisible(setting: GameFieldSetting, visible: boolean): GameFieldSetting {
  return { visible, required: visible && setting.required }
}

/** Ticking or unticking "入库必填". */
export function toggleRequired(setting: GameFieldSetting, required: boolean): GameFieldSetting {
  return { required, visible: required || setting.visible }
}
