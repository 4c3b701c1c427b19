import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { fillReportVariables, reportDocLength, reportDocToLabelText, reportDocToText, reportDocVariableKeys } from './reportDoc'
import { variableGroupsFor } from './reportVariables'

const table = JSON.parse(readFileSync(resolve(__dirname, '../../tests/reports/doc-cases.json'), 'utf8'))

describe('report documents (the case table the service runs too)', () => {
  it.each(table.cases as any[])('$name', (c: any) => {
    expect(reportDocToText(c.doc)).toBe(c.text)
    expect(reportDocToLabelText(c.doc)).toBe(c.labelText)
    expect(reportDocVariableKeys(c.doc)).toEqual(c.keys)
    expect(reportDocLength(c.doc)).toBe(c.length)
    if (c.filled) expect(fillReportVariables(c.doc, (k) => c.values[k])).toEqual(c.filled)
  })
})

describe('variable groups', () => {
  it('offers only the allowed keys and drops groups left empty', () => {
    const groups = variableGroupsFor(['reportName', 'salesAmount', 'grossProfit'])
    expect(groups.map((g) => g.label)).toEqual(['基础信息', '本期业务'])
    expect(groups[1].keys).toEqual(['salesAmount', 'grossProfit'])
  })
})
