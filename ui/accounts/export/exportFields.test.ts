import { describe, expect, it } from 'vitest'
import {
  EXPORT_FIELDS,
  defaultExportFields,
  exportFieldsFor,
  fieldsParam,
  schematicColumns,
  schematicTotals,
  schematicWidth,
} from './exportFields'

describe('export fields', () => {
  it('offers 回收价 only with account.cost and starts from the visible defaults', () => {
    expect(exportFieldsFor(false).map((f) => f.key)).not.toContain('costPrice')
    expect(defaultExportFields(true)).toContain('costPrice')
    expect(defaultExportFields(false)).not.toContain('costPrice')
    expect(EXPORT_FIELDS).toHaveLength(17)
  })

  it('draws the number column first, the rest in catalogue order, at least 630 wide', () => {
    expect(schematicColumns(['updatedAt', 'uid']).map((c) => c.label)).toEqual(['库存编号', 'UID', '更新时间'])
    expect(schematicColumns([]).map((c) => c.label)).toEqual(['库存编号'])
    expect(fieldsParam([])).toBe('none')
    expect(fieldsParam(['updatedAt', 'uid'])).toBe('updatedAt,uid')
    expect([schematicWidth(12), schematicWidth(3)]).toEqual([1296, 630])
    expect(schematicTotals(['sellingPrice', 'costPrice'])).toEqual(['总回收价 ¥100.00', '总报价 ¥180.00'])
  })
})
