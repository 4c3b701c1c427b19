// Pure rules of the import dialog: sources, status tones, which rows count as importable, which
// conflicts are still open, and the texts built from a preview.
import { readableDate } from '@/kit'
import type {
  ImportAction,
  ImportConflict,
  ImportCounts,
  ImportPreview,
  ImportResolution,
  ImportRow,
  ImportSourceKey,
  ImportStatus,
} from './api'

export interface ImportSource {
  key: ImportSourceKey
  label: string
  accept: string
  numberTitle: string
  stateTitle: string
  description: string
}

export const ACCOUNT_IMPORT_SOURCES: readonly ImportSource[] = [
  {
    key: 'template',
    label: '批量导入账号',
    accept: '.xlsx',
    numberTitle: '来源编号',
    stateTitle: '库存状态',
    description: '先下载本平台账号导入模板填写，账号类型、区服与属性从下拉选择；先预览每行的处理方式，确认后才写入，密码加密保存',
  },
  {
    key: 'dedao',
    label: '德道 Excel 导入',
    accept: '.xls,.xlsx',
    numberTitle: '原编号',
    stateTitle: 'Excel 状态',
    description: '上传德道导出的账号信息表（.xls 可直接上传）；先预览每行的处理方式，确认后才写入，密码加密保存',
  },
  {
    key: 'haoshangtong',
    label: '号商通 Excel 导入',
    accept: '.xlsx',
    numberTitle: '自编码',
    stateTitle: '库存状态',
    description:
      '只支持号商通导出的「全部账号」表；厂商类型按游戏对应账号类型或区服，按游戏与游戏账号匹配本地账号；先预览每行的处理方式，确认后才写入，密码加密保存',
  },
]

/** An unknown key means the template. */
export function importSource(key: string | null | undefined): ImportSource {
  return ACCOUNT_IMPORT_SOURCES.find((s) => s.key === key) ?? ACCOUNT_IMPORT_SOURCES[0]
}

export const IMPORT_STATUSES: readonly ImportStatus[] = ['新建', '补全', '无变化', '冲突', '待关联', '已导入', '失败']
export const MAX_IMPORT_BYTES = 5242880

export const IMPORT_ACTIONS: readonly { value: ImportAction; label: string }[] = [
  { value: 'keep', label: '保留已有' },
  { value: 'overwrite', label: '用导入值覆盖' },
  { value: 'skip', label: '跳过' },
]

export type ImportTone = 'green' | 'blue' | 'destructive' | 'grey'
export function importStatusTone(status: string): ImportTone {
  if (status === '新建' || status === '补全') return 'green'
  if (status === '冲突' || status === '待关联') return 'blue'
  if (status === '失败') return 'destructive'
  return 'grey'
}

export const IMPORT_TONE_CLASS: Record<ImportTone, string> = {
  green: 'bg-data-green-soft text-data-green-ink',
  blue: 'bg-data-blue-soft text-data-blue-ink',
  destructive: 'bg-destructive/10 text-destructive',
  grey: 'bg-data-grey-soft text-data-grey-ink',
}

export type Resolutions = Record<string, ImportResolution>

/** A conflict row counts as resolved once skipped, or with an action and, for "命中多个", a target. */
export function isResolved(row: ImportRow, resolution: ImportResolution | undefined): boolean {
  if (!resolution) return false
  if (resolution.action === 'skip') return true
  return row.conflict?.kind !== '命中多个' || !!resolution.accountId
}

export function conflictRows(preview: ImportPreview | null): ImportRow[] {
  return preview ? preview.rows.filter((r) => r.conflict) : []
}

export function unresolvedCount(preview: ImportPreview | null, resolutions: Resolutions): number {
  return conflictRows(preview).filter((r) => !isResolved(r, resolutions[r.key])).length
}

/** Rows the commit will write or decide: not failed, not unchanged, not skipped, not imported before. */
export function importableCount(preview: ImportPreview | null, resolutions: Resolutions): number {
  if (!preview) return 0
  return preview.rows.filter((r) => {
    if (r.status === '失败' || r.status === '无变化') return false
    if (r.conflict) return resolutions[r.key]?.action !== 'skip'
    return r.status !== '已导入'
  }).length
}

/** Setting an action keeps a chosen target. */
export function withAction(current: ImportResolution | undefined, action: ImportAction): ImportResolution {
  return current?.accountId ? { action, accountId: current.accountId } : { action }
}

/** Choosing a target keeps the action, or sets `keep` when there is none. */
export function withTarget(current: ImportResolution | undefined, accountId: string): ImportResolution {
  return { action: current?.action ?? 'keep', accountId }
}

export function valueSummary(v: { costPrice?: string; acquiredAt?: string } | undefined): string {
  const parts: string[] = []
  if (v?.costPrice) parts.push(`回收价 ${v.costPrice}`)
  if (v?.acquiredAt) parts.push(`入库 ${readableDate(v.acquiredAt)}`)
  return parts.length ? parts.join(' · ') : '—'
}

export function targetText(t: ImportConflict['targets'][number]): string {
  return `${t.number} · ${t.status} · ${valueSummary(t)}`
}

export function missingText(missing: ImportPreview['missing']): string {
  return missing.map((m) => `${m.game}${m.server ? ` / ${m.server}` : ''} ${m.rows} 行`).join('、')
}

export function gameCellText(row: ImportRow): string {
  const rest = [row.accountType, row.server].filter(Boolean).join(' · ')
  return `${row.game || '—'} / ${rest || '—'}`
}

export function doneText(c: ImportCounts): string {
  return `导入完成：新建 ${c['新建']}，补全 ${c['补全']}，覆盖 ${c['覆盖']}，跳过 ${c['跳过']}，失败 ${c['失败']}`
}

/** The Base64 of a data URL, everything after the first comma. */
export function dataUrlBase64(url: string): string {
  const comma = url.indexOf(',')
  return comma < 0 ? url : url.slice(comma + 1)
}
