// The export's field catalogue and the geometry of the sheet schematic the dialog draws.
export interface ExportField {
  key: string
  label: string
  group: '金额' | '账号资料' | '人员与时间'
  example: string
  default: boolean
  total?: string
}

export const EXPORT_FIELDS: readonly ExportField[] = [
  { key: 'loginAccount', label: '游戏账号', group: '账号资料', example: '******', default: true },
  { key: 'uid', label: 'UID', group: '账号资料', example: '10086001', default: false },
  { key: 'accountTypeName', label: '账号类型', group: '账号资料', example: '安卓QQ', default: true },
  { key: 'serverName', label: '区服', group: '账号资料', example: '国际服 / 美服', default: true },
  { key: 'status', label: '流转状态', group: '账号资料', example: '已售出', default: true },
  { key: 'accountStatus', label: '账号状态', group: '账号资料', example: '正常', default: true },
  { key: 'realNameStatus', label: '实名状态', group: '账号资料', example: '可二次', default: true },
  { key: 'tagIds', label: '账号标签', group: '账号资料', example: '优质库存', default: false },
  { key: 'gameAttributes', label: '游戏属性', group: '账号资料', example: '按游戏展开', default: true },
  { key: 'costPrice', label: '回收价', group: '金额', example: '100.00', default: true, total: '总回收价' },
  { key: 'acquiredAt', label: '收号时间', group: '人员与时间', example: '12-01 09:30', default: false },
  { key: 'recoveryChannelId', label: '收号渠道', group: '人员与时间', example: '自营渠道', default: false },
  { key: 'recoveryEmployeeId', label: '回收客服', group: '人员与时间', example: '示例客服', default: true },
  { key: 'sellingPrice', label: '报价', group: '金额', example: '180.00', default: true, total: '总报价' },
  { key: 'salePrice', label: '出售价', group: '金额', example: '165.00', default: false, total: '总出售价' },
  { key: 'soldAt', label: '出售时间', group: '人员与时间', example: '12-05 14:20', default: false },
  { key: 'updatedAt', label: '更新时间', group: '人员与时间', example: '12-05 14:30', default: true },
]

export const EXPORT_GROUPS = ['金额', '账号资料', '人员与时间'] as const
export const NUMBER_COLUMN = { key: 'number', label: '库存编号', example: 'A00001' }

export const COLUMN_WIDTH = 108
export const TOTAL_STEP = 148
export const SCHEMATIC_HEIGHT = 152
export const MIN_SCHEMATIC_WIDTH = 630

/** The fields a user may choose: 回收价 only with account.cost. */
export function exportFieldsFor(canCost: boolean): ExportField[] {
  return EXPORT_FIELDS.filter((f) => f.key !== 'costPrice' || canCost)
}

export function defaultExportFields(canCost: boolean): string[] {
  return exportFieldsFor(canCost)
    .filter((f) => f.default)
    .map((f) => f.key)
}

/** The `fields` parameter: the chosen keys in the form's order, or "none". */
export function fieldsParam(chosen: readonly string[]): string {
  return chosen.length ? chosen.join(',') : 'none'
}

/** The exported columns: the number first, then the chosen fields in catalogue order. */
export function schematicColumns(chosen: readonly string[]): { key: string; label: string; example: string }[] {
  return [NUMBER_COLUMN, ...EXPORT_FIELDS.filter((f) => chosen.includes(f.key))]
}

export function schematicWidth(columns: number): number {
  return Math.max(MIN_SCHEMATIC_WIDTH, COLUMN_WIDTH * columns)
}

export function schematicTotals(chosen: readonly string[]): string[] {
  return EXPORT_FIELDS.filter((f) => f.total && chosen.includes(f.key)).map((f) => `${f.total} ¥${f.example}`)
}
