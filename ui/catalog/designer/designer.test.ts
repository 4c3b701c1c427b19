import { describe, expect, it } from 'vitest'
import {
  batchOptionLabels,
  changeControlType,
  copyField,
  formFromRows,
  groupDeleteBlocked,
  isDirty,
  moveField,
  moveGroup,
  newFieldRow,
  newGroupRow,
  newOptionRow,
  removeRow,
  rowsFromForm,
  saveRows,
  validateRows,
  type DesignerRow,
  type FieldRow,
} from './workingCopy'
import { fieldIndicatorOverTile, groupIndicatorOverSection } from './dropPlacement'
import type { AttributeForm } from '../types'

function sampleForm(): AttributeForm {
  return {
    groups: [
      { id: 'A', name: '基础', sortOrder: 0, enabled: true },
      { id: 'B', name: '外观', sortOrder: 1, enabled: true },
    ],
    definitions: [
      {
        id: 'f1',
        groupId: 'A',
        code: 'rank',
        label: '段位',
        controlType: 'select',
        valueType: 'option',
        rules: {},
        sortOrder: 0,
        enabled: true,
        requiredOnIntake: false,
        requiredOnListing: false,
        isPublic: false,
        filterable: false,
      },
      {
        id: 'f2',
        groupId: 'A',
        code: 'level',
        label: '等级',
        controlType: 'number',
        valueType: 'number',
        rules: { min: 1 },
        sortOrder: 1,
        enabled: true,
        requiredOnIntake: false,
        requiredOnListing: false,
        isPublic: true,
        filterable: true,
      },
    ],
    options: [{ id: 'o1', attributeId: 'f1', code: 'gold', label: '黄金', enabled: true, sortOrder: 0 }],
  }
}

const field = (rows: DesignerRow[], key: string) => rows.find((r) => r.key === key) as FieldRow

describe('working copy operations', () => {
  it('is clean when loaded and dirty after an option-only edit', () => {
    const rows = rowsFromForm(sampleForm())
    expect(isDirty(rows)).toBe(false)
    field(rows, 'f1').options[0].data.label = '铂金'
    expect(isDirty(rows)).toBe(true)
  })

  it('moves fields between groups and renumbers only the target group', () => {
    const rows = rowsFromForm(sampleForm())
    moveField(rows, 'f2', 'B')
    expect(field(rows, 'f2').data).toMatchObject({ groupId: 'B', sortOrder: 0 })
    moveField(rows, 'f1', 'B', 'f2')
    expect(formFromRows(rows).definitions.map((d) => d.id)).toEqual(['f1', 'f2'])
    expect(field(rows, 'f2').data.sortOrder).toBe(1)
    moveGroup(rows, 'B', 'A')
    expect(formFromRows(rows).groups.map((g) => g.id)).toEqual(['B', 'A'])
  })

  it('copies a field right after the original with new codes and options', () => {
    const rows = rowsFromForm(sampleForm())
    const copy = copyField(rows, 'f1')!
    expect(copy.data.label).toBe('段位副本')
    expect(copy.data.code).toMatch(/^field_[0-9a-f]{32}$/)
    expect(copy.options[0].data).toMatchObject({ label: '黄金', attributeId: copy.data.id, sortOrder: 0 })
    expect(copy.options[0].data.code).not.toBe('gold')
    expect(formFromRows(rows).definitions.map((d) => d.label)).toEqual(['段位', '段位副本', '等级'])
  })

  it('resets rules and flags on a change of control type', () => {
    const rows = rowsFromForm(sampleForm())
    const f2 = field(rows, 'f2')
    changeControlType(f2, 'text')
    expect(f2.data.rules).toEqual({})
    changeControlType(f2, 'image')
    expect(f2.data).toMatchObject({ isPublic: false, filterable: false, controlType: 'image' })
  })

  it('removes a group with its fields', () => {
    const rows = rowsFromForm(sampleForm())
    removeRow(rows, 'A')
    expect(rows.map((r) => r.key)).toEqual(['B'])
  })

  it('adds batch options only once', () => {
    const rows = rowsFromForm(sampleForm())
    const f1 = field(rows, 'f1')
    f1.options.push(newOptionRow(f1, 'B'))
    expect(batchOptionLabels(f1, 'A\n A \nB\n\n黄金')).toEqual(['A'])
  })

  it('blocks deleting a group while a saved field moved out of it is unsaved', () => {
    const rows = rowsFromForm(sampleForm())
    moveField(rows, 'f1', 'B')
    expect(groupDeleteBlocked(rows, 'A')).toBe(true)
    expect(groupDeleteBlocked(rows, 'B')).toBe(true)
    const fresh = rowsFromForm(sampleForm())
    expect(groupDeleteBlocked(fresh, 'A')).toBe(false)
  })
})

describe('validation', () => {
  it.each<[string, (rows: DesignerRow[]) => void, string]>([
    ['empty group name', (r) => ((r[0].data as { name: string }).name = ' '), '请填写分组名称'],
    ['codes equal ignoring case', (r) => (field(r, 'f2').data.code = 'Rank'), '等级：字段标识重复'],
    ['options on a text field', (r) => (field(r, 'f1').data.controlType = 'text'), '段位：含有选项，不能改为非选项类型；请新增字段'],
    ['min above max', (r) => (field(r, 'f2').data.rules = { min: 5, max: 1 }), '等级：最小值不能大于最大值'],
    ['bad code', (r) => (field(r, 'f2').data.code = '_x'), '等级：字段标识须为 1–64 位字母、数字、下划线或连字符'],
    ['unknown group', (r) => (field(r, 'f2').data.groupId = 'Z'), '等级：归属分组不存在'],
    ['bad sort', (r) => (field(r, 'f2').data.sortOrder = 1.5), '等级：排序须为 0–1000000000 的整数'],
    ['empty option', (r) => (field(r, 'f1').options[0].data.label = ''), '段位：请填写选项名称'],
    ['option code', (r) => (field(r, 'f1').options[0].data.code = 'a b'), '段位：选项标识格式无效'],
  ])('%s', (_name, mutate, message) => {
    const rows = rowsFromForm(sampleForm())
    expect(validateRows(rows)).toBeNull()
    mutate(rows)
    expect(validateRows(rows)).toBe(message)
  })
})

describe('ordered save', () => {
  it('creates a new group before its fields and re-points them', async () => {
    const rows: DesignerRow[] = []
    const group = newGroupRow(rows)
    rows.push(group)
    rows.push(newFieldRow(rows, 'select', group.data.id))
    rows.push(newFieldRow(rows, 'text', group.data.id))
    const select = rows[1] as FieldRow
    select.options.push(newOptionRow(select, '甲'))
    const calls: string[] = []
    let n = 0
    await saveRows(rows, async (resource, data, id) => {
      calls.push(`${id ? 'PATCH' : 'POST'} ${resource} ${String(data.groupId ?? data.attributeId ?? '')}`)
      expect(data.id).toBeUndefined()
      return { id: `S${++n}` }
    })
    expect(calls).toEqual(['POST groups ', 'POST definitions S1', 'POST options S2', 'POST definitions S1'])
    expect(select.data.valueType).toBe('option')
    expect(isDirty(rows)).toBe(false)
  })

  it('resumes after a failure with the rows that were not saved', async () => {
    const rows = rowsFromForm(sampleForm())
    field(rows, 'f1').data.label = 'x1'
    field(rows, 'f2').data.label = 'x2'
    let fail = true
    const sent: string[] = []
    const save = async (_r: string, data: Record<string, unknown>, id?: string) => {
      if (data.label === 'x2' && fail) throw new Error('network')
      sent.push(String(id))
      return { id: id ?? 'new' }
    }
    await expect(saveRows(rows, save)).rejects.toThrow('network')
    expect(sent).toEqual(['f1'])
    expect(isDirty(rows)).toBe(true)
    fail = false
    await saveRows(rows, save)
    expect(sent).toEqual(['f1', 'f2'])
    expect(isDirty(rows)).toBe(false)
  })
})

describe('drop placement', () => {
  const box = { left: 0, top: 0, width: 100, height: 40 }
  it('places fields by the tile middle', () => {
    expect(fieldIndicatorOverTile('A', ['f1', 'f2'], 'f2', false, box, 80, 10)).toEqual({ kind: 'field', groupId: 'A' })
    expect(fieldIndicatorOverTile('A', ['f1', 'f2'], 'f1', false, box, 80, 10)).toEqual({ kind: 'field', groupId: 'A', before: 'f2' })
    expect(fieldIndicatorOverTile('A', ['f1', 'f2'], 'f1', true, box, 80, 10)).toEqual({ kind: 'field', groupId: 'A', before: 'f1' })
    expect(fieldIndicatorOverTile('A', ['f1', 'f2'], 'f1', true, box, 10, 30)).toEqual({ kind: 'field', groupId: 'A', before: 'f2' })
  })
  it('places groups by the section half', () => {
    expect(groupIndicatorOverSection(['A', 'B'], null, box, 0)).toEqual({ kind: 'group', before: 'A' })
    expect(groupIndicatorOverSection(['A', 'B'], 'A', box, 30)).toEqual({ kind: 'group', before: 'B' })
    expect(groupIndicatorOverSection(['A', 'B'], 'B', box, 30)).toEqual({ kind: 'group' })
  })
})
