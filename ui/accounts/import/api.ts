// Service calls of the inventory import. Previews and commits read whole workbooks and may take
// long, so they wait up to two minutes.
import { apiClient, LONG_TIMEOUT_MS, type FilePayload } from '@/core'

export type ImportSourceKey = 'template' | 'dedao' | 'haoshangtong'
export type ImportStatus = '新建' | '补全' | '无变化' | '冲突' | '待关联' | '已导入' | '失败'
export type ImportAction = 'keep' | 'overwrite' | 'skip'

export interface ImportTarget {
  id: string
  number: string
  status: string
  costPrice?: string
  acquiredAt?: string
}

export interface ImportConflict {
  kind: string
  targets: ImportTarget[]
  source: { costPrice?: string; acquiredAt?: string }
  fields: string[]
  dupOf?: number
}

export interface ImportRow {
  row: number
  sheet?: string
  key: string
  number: string
  game: string
  accountType: string
  server: string
  loginAccount: string
  state: string
  status: ImportStatus
  message: string
  conflict?: ImportConflict
}

export interface ImportPreview {
  rows: ImportRow[]
  counts: Record<ImportStatus, number>
  total: number
  missing: { game: string; server: string; rows: number }[]
  sensitive: number
  ignoredColumns: string[]
}

export interface ImportResolution {
  action: ImportAction
  accountId?: string
}

export interface ImportRequest {
  data: string
  fileName: string
  source: ImportSourceKey
}

export type ImportCounts = Record<'新建' | '补全' | '覆盖' | '跳过' | '失败', number>

export function previewAccountImportApi(body: ImportRequest): Promise<ImportPreview> {
  return apiClient.post('/account-sync/imports/preview', body, { timeout: LONG_TIMEOUT_MS })
}

export function commitAccountImportApi(
  body: ImportRequest & { resolutions: Record<string, ImportResolution> },
): Promise<{ counts: ImportCounts }> {
  return apiClient.post('/account-sync/imports', body, { timeout: LONG_TIMEOUT_MS })
}

export interface ImportTemplateGame {
  code: string
  name: string
  attributes: number
  accounts: number
}

export function listImportTemplateGamesApi(): Promise<{ items: ImportTemplateGame[] }> {
  return apiClient.get('/account-sync/imports/template/games')
}

export function downloadImportTemplateApi(games: string[]): Promise<FilePayload> {
  return apiClient.get('/account-sync/imports/template', { params: { games: games.join(',') }, timeout: LONG_TIMEOUT_MS })
}
