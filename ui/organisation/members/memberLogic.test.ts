import { describe, expect, it } from 'vitest'
import type { SaasUserRecord } from '../api'
import { UNASSIGNED, descendantClosures, inScope, memberCounts, memberPasses, memberRows, roleFilterNames } from './memberLogic'

// 总部 ─ 销售部 ─ 一组
//      └ 仓储部
// 外包 (separate top level)
const departments = [
  { id: 'hq', name: '总部', parentId: '' },
  { id: 'sales', name: '销售部', parentId: 'hq' },
  { id: 'team1', name: '一组', parentId: 'sales' },
  { id: 'store', name: '仓储部', parentId: 'hq' },
  { id: 'out', name: '外包', parentId: null },
]
const employees = [
  { id: 'e1', name: '张三', username: 'zhang', departmentId: 'team1', roles: ['r1'], enabled: true },
  { id: 'e2', displayName: '李四', name: '旧名', username: 'lisi', departmentId: 'store', roles: ['r2', 'gone'], enabled: false },
  { id: 'e3', name: '王五', username: 'wangwu', departmentId: '', roles: [] },
  { id: 'e4', name: '赵六', username: 'zhao', departmentId: 'deleted-dept', roles: ['r1'] },
]
const admin = {
  id: 'u-admin',
  username: 'boss',
  displayName: '老板',
  role: 'tenant_admin',
  roleNames: ['管理员'],
  enabled: true,
} as SaasUserRecord
const member = {
  id: 'u-p',
  username: 'ops',
  displayName: '运营',
  role: 'platform_user',
  roleNames: [],
  enabled: true,
} as unknown as SaasUserRecord
const names = new Map([
  ['r1', '仓管'],
  ['r2', '客服'],
])
const rows = memberRows(employees, [admin, member, { ...admin, id: 'x', role: 'employee' }], names)
const closures = descendantClosures(departments)

describe('member tree', () => {
  it('builds rows of employees and read-only other members', () => {
    expect(rows.map((r) => [r.id, r.name, r.roles.join('/'), r.note ?? ''])).toEqual([
      ['e1', '张三', '仓管', ''],
      ['e2', '李四', '客服/gone', ''],
      ['e3', '王五', '', ''],
      ['e4', '赵六', '仓管', ''],
      ['u-admin', '老板', '管理员', '管理员账号由超级管理员维护'],
      ['u-p', '运营', '平台成员', '平台账号，只读'],
    ])
  })

  it('counts members over descendants; a dangling department counts under "全部人员" only', () => {
    const c = memberCounts(rows, closures)
    expect(c.all).toBe(6)
    expect(c.unassigned).toBe(3)
    expect(c.perDepartment).toEqual({ hq: 2, sales: 1, team1: 1, store: 1, out: 0 })
  })

  it.each([
    ['', ['e1', 'e2', 'e3', 'e4', 'u-admin', 'u-p']],
    [UNASSIGNED, ['e3', 'u-admin', 'u-p']],
    ['hq', ['e1', 'e2']],
    ['sales', ['e1']],
    ['out', []],
    ['unknown', []],
  ])('scope %s', (selection, ids) => {
    expect(inScope(rows, selection, closures).map((r) => r.id)).toEqual(ids)
  })

  it('survives a cycle in stored data', () => {
    const loop = descendantClosures([
      { id: 'a', name: 'a', parentId: 'b' },
      { id: 'b', name: 'b', parentId: 'a' },
    ])
    expect([...loop.get('a')!].sort()).toEqual(['a', 'b'])
  })
})

describe('member filters', () => {
  it.each([
    [{ keyword: ' ZHANG ' }, ['e1']],
    [{ keyword: '李' }, ['e2']],
    [{ status: 'disabled' }, ['e2']],
    [{ role: '仓管' }, ['e1', 'e4']],
    [{ role: '仓管', status: 'enabled', keyword: 'zhao' }, ['e4']],
  ])('%o', (filters, ids) => {
    expect(rows.filter((r) => memberPasses(r, filters)).map((r) => r.id)).toEqual(ids)
  })

  it('offers the role names of all members, sorted for Chinese', () => {
    expect(roleFilterNames(rows)).toEqual(['gone', '仓管', '管理员', '客服', '平台成员'].sort(new Intl.Collator('zh-CN').compare))
  })
})
