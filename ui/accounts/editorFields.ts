// Fields of the account editor: the fixed fields with their per-game
// settings, and the game's attribute fields adjusted for the editor.
import { accountField } from '@/core'
import type { BusinessFormField } from '@/kit'
import { buildAttributeFields, resolveGameFieldSetting, type AttributeForm } from '@/catalog'
import {
  accountTypeOptions,
  dictionaryOptions,
  hasSelectableServers,
  recoveryEmployeeOptions,
  serverOptions,
  type DictionaryItemLike,
  type EmployeeLike,
  type GameLike,
  type ServerLike,
} from './options'
import { REAL_NAME_STATUSES, type GameAccount } from './types'

export interface EditorFieldContext {
  games: GameLike[]
  servers: ServerLike[]
  dictionaryItems: DictionaryItemLike[]
  employees: EmployeeLike[]
  /** The chosen game id (may differ from the account's). */
  gameId?: string
  /** The saved account being shown or edited; absent while creating. */
  account?: GameAccount | null
  canCost: boolean
  /** Current values of the selects (to keep disabled current choices offered). */
  current: { accountType?: string; serverId?: string; tagIds?: string[] }
}

/** The limit the service enforces on a fixed field (the shared vocabulary's). */
const maxLengthOf = (key: string) => accountField(key)?.maxLength

const SECTION_BASIC = '基本信息'
const SECTION_PRICE = '价格'
const SECTION_RECOVERY = '回收与归属'
const SECTION_PRODUCT = '商品资料'

export function gameOptions(games: readonly GameLike[], ownGameId?: string) {
  return games
    .filter((g) => g.enabled !== false || g.id === ownGameId)
    .map((g) => ({ value: g.id, label: g.enabled === false ? `${g.name}（已停用）` : g.name }))
}

export function fixedEditorFields(ctx: EditorFieldContext): BusinessFormField[] {
  const game = ctx.games.find((g) => g.id === ctx.gameId)
  const saved = !!ctx.account?.id
  const gameUnchanged = saved && ctx.account?.gameId === ctx.gameId
  const typeOptions = accountTypeOptions(game, ctx.current.accountType)
  const hasTypes = (game?.accountTypes ?? []).some((t) => t.enabled)
  const selectable = hasSelectableServers(ctx.servers, ctx.gameId)
  const showServer = selectable || (gameUnchanged && !!ctx.account?.serverId)
  const setting = (key: string) => resolveGameFieldSetting(game as never, key)

  const fields: BusinessFormField[] = [
    {
      name: 'gameId',
      label: '游戏',
      section: SECTION_BASIC,
      type: 'select',
      required: true,
      options: gameOptions(ctx.games, ctx.account?.gameId),
    },
    {
      name: 'accountType',
      label: '账号类型',
      section: SECTION_BASIC,
      type: 'select',
      options: typeOptions,
      disabled: !ctx.gameId,
      required: hasTypes,
    },
    {
      name: 'serverId',
      label: '区服',
      section: SECTION_BASIC,
      type: 'select',
      options: serverOptions(ctx.servers, ctx.gameId, ctx.current.serverId),
      disabled: !ctx.gameId,
      hidden: !showServer,
      required: selectable,
    },
    {
      name: 'loginAccount',
      label: '游戏账号',
      section: SECTION_BASIC,
      type: 'text',
      required: true,
      maxLength: maxLengthOf('loginAccount'),
      placeholder: '请输入游戏账号',
    },
    { name: 'uid', label: 'UID', section: SECTION_BASIC, type: 'text', maxLength: maxLengthOf('uid'), placeholder: '请输入游戏角色 UID' },
    {
      name: 'password',
      label: saved ? '新密码（留空保持）' : '游戏密码',
      section: SECTION_BASIC,
      type: 'password',
      placeholder: saved ? '留空则不修改' : '请输入游戏密码',
    },
    {
      name: 'realNameStatus',
      label: '实名状态',
      section: SECTION_BASIC,
      type: 'select',
      options: REAL_NAME_STATUSES.map((s) => ({ value: s, label: s })),
    },
    { name: 'costPrice', label: '回收价（元）', section: SECTION_PRICE, type: 'text', placeholder: '0.00' },
    { name: 'sellingPrice', label: '报价（元）', section: SECTION_PRICE, type: 'text', placeholder: '0.00' },
    {
      name: 'negotiable',
      label: '接受议价',
      section: SECTION_PRICE,
      type: 'switch',
      initialValue: true,
      description: '上架和同步到平台时使用',
    },
    {
      name: 'recoveryEmployeeId',
      label: '回收客服',
      section: SECTION_RECOVERY,
      type: 'select',
      options: recoveryEmployeeOptions(ctx.employees),
    },
    {
      name: 'recoveryChannelId',
      label: '收号渠道',
      section: SECTION_RECOVERY,
      type: 'select',
      options: dictionaryOptions(ctx.dictionaryItems, 'recovery_channel'),
    },
    { name: 'recoveryPaidAt', label: '收号付款时间', section: SECTION_RECOVERY, type: 'datetime', placeholder: '如 2026-11-25 14:30' },
    {
      name: 'distributionTagId',
      label: '分发标签',
      section: SECTION_RECOVERY,
      type: 'select',
      options: dictionaryOptions(ctx.dictionaryItems, 'distribution_tag'),
    },
    {
      name: 'tagIds',
      label: '账号标签',
      section: SECTION_RECOVERY,
      type: 'multi_select',
      initialValue: [],
      options: dictionaryOptions(ctx.dictionaryItems, 'account_tag', ctx.current.tagIds ?? []),
      description: '在业务字典「账号标签」中维护',
    },
    { name: 'boundPhone', label: '绑定手机', section: SECTION_RECOVERY, type: 'text', placeholder: '请输入绑定手机号' },
    { name: 'rebindAt', label: '换绑时间', section: SECTION_RECOVERY, type: 'date', description: '月CD到期为换绑当天加 31 天' },
    { name: 'sellerPhone', label: '卖家手机', section: SECTION_RECOVERY, type: 'text', placeholder: '请输入卖家手机号' },
    {
      name: 'notes',
      label: '账号备注',
      section: SECTION_RECOVERY,
      type: 'textarea',
      maxLength: maxLengthOf('notes'),
      placeholder: '请输入账号备注',
    },
    { name: 'productTitle', label: '商品标题', section: SECTION_PRODUCT, type: 'text', wide: true, placeholder: '请输入商品标题' },
    { name: 'productDescription', label: '商品描述', section: SECTION_PRODUCT, type: 'textarea', placeholder: '请输入商品描述' },
  ]

  const out: BusinessFormField[] = []
  for (const field of fields) {
    if (field.name === 'costPrice' && saved && !ctx.canCost) continue
    const withSetting = { ...field }
    if (!['gameId', 'accountType', 'serverId', 'loginAccount'].includes(field.name)) {
      const s = setting(field.name)
      withSetting.hidden = !s.visible
      withSetting.required = s.required && !(field.name === 'password' && ctx.account?.hasPassword)
    }
    out.push(withSetting)
  }
  return out
}

/** The game's attribute fields as the editor shows them. */
export function attributeEditorFields(
  form: AttributeForm | null | undefined,
  values: Record<string, unknown>,
  options: { accountId?: string; creating: boolean },
): { intake: BusinessFormField[]; others: BusinessFormField[] } {
  const intake: BusinessFormField[] = []
  const others: BusinessFormField[] = []
  for (const raw of buildAttributeFields(form, values)) {
    const f: BusinessFormField = { ...(raw as BusinessFormField) }
    if (f.type === 'multi_select') f.type = 'checkbox_group'
    if ((f.type === 'select' || f.type === 'radio') && (f.options?.length ?? 0) >= 1 && (f.options?.length ?? 0) <= 16) f.chips = true
    if (f.type === 'image') f.accountId = options.accountId
    else f.placeholder = `请输入${raw.label}`
    if (f.requiredOnIntake && !f.disabled) {
      f.section = SECTION_BASIC
      f.inline = true
      f.required = options.creating
      intake.push(f)
    } else {
      others.push(f)
    }
  }
  return { intake, others }
}

/** All fields in section order. */
export function editorFields(
  fixed: BusinessFormField[],
  attrs: { intake: BusinessFormField[]; others: BusinessFormField[] },
): BusinessFormField[] {
  const basicEnd = fixed.findIndex((f) => f.section !== SECTION_BASIC)
  const at = basicEnd < 0 ? fixed.length : basicEnd
  return [...fixed.slice(0, at), ...attrs.intake, ...fixed.slice(at), ...attrs.others]
}
