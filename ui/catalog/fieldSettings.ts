import type { Game, GameFieldSetting } from './types'

export interface GameFieldDefinition {
  key: string
  label: string
  defaultRequired?: true
  defaultHidden?: true
  noRequired?: true
}

/** The fixed account fields every game has, in display order. */
export const GAME_FIELD_DEFINITIONS: readonly GameFieldDefinition[] = [
  { key: 'uid', label: 'UID' },
  { key: 'password', label: '游戏密码', defaultRequired: true },
  { key: 'realNameStatus', label: '实名状态', defaultRequired: true },
  { key: 'boundPhone', label: '绑定手机' },
  { key: 'sellerPhone', label: '卖家手机' },
  { key: 'costPrice', label: '回收价' },
  { key: 'sellingPrice', label: '报价' },
  { key: 'negotiable', label: '接受议价', noRequired: true },
  { key: 'recoveryEmployeeId', label: '回收客服' },
  { key: 'recoveryChannelId', label: '收号渠道' },
  { key: 'recoveryPaidAt', label: '收号付款时间' },
  { key: 'rebindAt', label: '换绑时间', defaultHidden: true, noRequired: true },
  { key: 'distributionTagId', label: '分发标签' },
  { key: 'tagIds', label: '账号标签' },
  { key: 'productTitle', label: '商品标题' },
  { key: 'productDescription', label: '商品描述' },
  { key: 'notes', label: '账号备注' },
]

const byKey = new Map(GAME_FIELD_DEFINITIONS.map((d) => [d.key, d]))

type GameLike = Pick<Game, 'fieldSettings'> | null | undefined

export function resolveGameFieldSetting(game: GameLike, key: string): GameFieldSetting {
  const def = byKey.get(key)
  if (!def) return { required: false, visible: true }
  const stored = game?.fieldSettings?.[key] as Partial<GameFieldSetting> | undefined
  const required = def.noRequired
    ? false
    : typeof stored?.required === 'boolean'
      ? stored.required
      : Boolean(def.defaultRequired)
  const visible = required
    ? true
    : typeof stored?.visible === 'boolean'
      ? stored.visible
      : !def.defaultHidden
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
