import { describe, expect, it } from 'vitest'
import type { ImportPreview, ImportRow } from './api'
import {
  importableCount,
  importSource,
  isResolved,
  missingText,
  unresolvedCount,
  valueSummary,
  withAction,
  withTarget,
} from './importRules'

const row = (key: string, status: ImportRow['status'], kind?: string): ImportRow => ({
  row: Number(key),
  key: `:${key}`,
  number: '',
  game: '甲',
  accountType: '',
  server: '',
  loginAccount: key,
  state: '',
  status,
  message: '',
  conflict: kind ? { kind, targets: [], source: {}, fields: [] } : undefined,
})
const preview = (rows: ImportRow[]): ImportPreview => ({
  rows,
  counts: {} as ImportPreview['counts'],
  total: rows.length,
  missing: [],
  sensitive: 0,
  ignoredColumns: [],
})

describe('import counts', () => {
  const p = preview([
    row('1', '新建'),
    row('2', '补全'),
    row('3', '无变化'),
    row('4', '已导入'),
    row('5', '失败'),
    row('6', '冲突', '字段不一致'),
    row('7', '待关联', '命中多个'),
  ])

  it('counts importable rows and open conflicts as resolutions change', () => {
    const cases: [string, Record<string, any>, number, number][] = [
      ['nothing resolved', {}, 4, 2],
      ['both kept, the ambiguous one without a target', { ':6': { action: 'keep' }, ':7': { action: 'keep' } }, 4, 1],
      ['the ambiguous one skipped', { ':6': { action: 'overwrite' }, ':7': { action: 'skip' } }, 3, 0],
      ['a target chosen', { ':6': { action: 'skip' }, ':7': { action: 'keep', accountId: 'a' } }, 3, 0],
    ]
    for (const [name, res, importable, open] of cases)
      expect([name, importableCount(p, res), unresolvedCount(p, res)]).toEqual([name, importable, open])
    expect(importableCount(preview([row('1', '失败'), row('2', '无变化')]), {})).toBe(0)
  })

  it('keeps a target when the action changes and sets keep when a target comes first', () => {
    expect(withAction({ action: 'keep', accountId: 'a' }, 'skip')).toEqual({ action: 'skip', accountId: 'a' })
    expect(withTarget(undefined, 'b')).toEqual({ action: 'keep', accountId: 'b' })
    expect(withTarget({ action: 'overwrite' }, 'b')).toEqual({ action: 'overwrite', accountId: 'b' })
    expect(isResolved(row('7', '待关联', '命中多个'), { action: 'overwrite' })).toBe(false)
    expect(isResolved(row('6', '冲突', '字段不一致'), { action: 'overwrite' })).toBe(true)
  })
})

describe('import texts', () => {
  it('summarises values, missing games and unknown sources', () => {
    expect(valueSummary({})).toBe('—')
    expect(valueSummary({ costPrice: '12.00' })).toBe('回收价 12.00')
    expect(
      missingText([
        { game: '甲', server: '火星服', rows: 2 },
        { game: 'NOPE', server: '', rows: 1 },
      ]),
    ).toBe('甲 / 火星服 2 行、NOPE 1 行')
    expect(importSource('nope').key).toBe('template')
    expect(importSource('dedao').accept).toBe('.xls,.xlsx')
  })
})
