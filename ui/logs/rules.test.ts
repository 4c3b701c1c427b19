import { describe, expect, it } from 'vitest'
import {
  agentText,
  bizCodeText,
  canManageSlowLogs,
  detailJson,
  droppedText,
  filterStats,
  requestGradeOf,
  responseStatusText,
  retestToast,
  routeTaskCode,
  slowLogActions,
  SLOW_LOG_ACTION_LABELS,
  statsHeading,
  storeOptions,
  systemLogFilters,
  systemLogInitialValues,
  systemLogNotice,
  trailLogFilters,
} from './rules'
import type { RequestStat, TrailKind } from './types'

describe('request grades', () => {
  it('takes the first grade whose bound holds the duration', () => {
    const cases: Array<[number, string]> = [
      [0, 'S'],
      [50, 'S'],
      [50.01, 'A'],
      [250, 'B'],
      [450.5, 'D'],
      [1500, 'E'],
      [1500.5, 'F'],
    ]
    for (const [ms, grade] of cases) expect([ms, requestGradeOf(ms).grade]).toEqual([ms, grade])
  })
})

describe('slow-log tables', () => {
  it('offer actions by handling status', () => {
    const labels = (s: Parameters<typeof slowLogActions>[0]) => slowLogActions(s).map((a) => SLOW_LOG_ACTION_LABELS[a])
    expect(labels('unsupported')).toEqual(['设为待处理', '再次测试', '删除'])
    expect(labels('processed')).toEqual(['设为待处理', '再次测试'])
    expect(labels('pending')).toEqual(['标为已处理', '再次测试'])
  })

  it('allow management only with both keys of a slow kind', () => {
    const can = (keys: string[]) => (k: string) => keys.includes(k)
    expect(canManageSlowLogs('slow-sql', can(['platform.slow-sql.view']))).toBe(false)
    expect(canManageSlowLogs('slow-sql', can(['platform.slow-sql.view', 'platform.slow-sql.manage']))).toBe(true)
    expect(canManageSlowLogs('slow-sql', can(['platform.slow-requests.view', 'platform.slow-requests.manage']))).toBe(false)
    expect(canManageSlowLogs('operations', () => true)).toBe(false)
  })

  it('toast each retest result', () => {
    const cases: Array<[Parameters<typeof retestToast>[0], string, string]> = [
      [{ result: 'passed', durationMs: 12.345, message: '' }, 'success', '复测完成，12.35 ms，未超过阈值，已自动标为已处理'],
      [{ result: 'slow', durationMs: 300, message: '' }, 'warning', '复测完成，300.00 ms，仍超过阈值'],
      [{ result: 'failed', durationMs: 0, message: '执行超时（10 秒）' }, 'error', '复测失败：执行超时（10 秒）'],
      [{ result: 'unsupported', durationMs: 0, message: '仅支持复测查询语句' }, 'info', '无法复测：仅支持复测查询语句'],
    ]
    for (const [answer, kind, text] of cases) expect(retestToast(answer)).toEqual({ kind, text })
  })

  it('show the collection notice once an answer arrived, and the dropped alert above 0', () => {
    const info = { enabled: true, thresholdMs: 200, retentionHours: 168 }
    expect(systemLogNotice('slow-requests', null)).toBeNull()
    expect(systemLogNotice('slow-requests', info)?.text).toBe('记录超过 200 ms 的接口，保留 168 小时')
    expect(systemLogNotice('slow-sql', info)?.text).toBe('记录超过 200 ms 的 SQL，保留 168 小时')
    expect(systemLogNotice('slow-sql', { ...info, enabled: false })?.text).toBe('当前存储模式不支持慢 SQL采集')
    expect(systemLogNotice('operations', null)?.text).toBe('展示已提交的平台操作记录')
    expect([droppedText(undefined, '慢 SQL'), droppedText(0, '慢 SQL')]).toEqual(['', ''])
    expect(droppedText(3, '慢 SQL')).toBe('本次服务运行中有 3 条慢 SQL因队列已满或保存失败未能记录')
  })

  it('start the slow kinds at "pending" with the filters in the page order', () => {
    const fields = (k: Parameters<typeof systemLogFilters>[0]) => systemLogFilters(k).map((i) => i.label)
    expect(fields('slow-sql')).toEqual(['关键词', '处理状态', '最小耗时', '结果', '发生时间'])
    expect(fields('operations')).toEqual(['关键词', '操作人 ID', '租户 ID', '发生时间'])
    expect(systemLogInitialValues('slow-requests')).toEqual({ handlingStatus: 'pending' })
    expect(systemLogInitialValues('operations')).toEqual({})
    const status = systemLogFilters('slow-sql')[1].options as { label: string }[]
    expect(status.map((o) => o.label)).toEqual(['全部', '待处理', '已处理', '无法复测'])
    const minimum = systemLogFilters('slow-requests')[2].options as { label: string }[]
    expect(minimum.map((o) => o.label)).toEqual(['≥ 200 ms', '≥ 500 ms', '≥ 1000 ms', '≥ 3000 ms', '≥ 5000 ms'])
  })
})

describe('request statistics', () => {
  it('heads the table with the start or "服务启动"', () => {
    const grades = 'S 0–50ms、A 50–100ms、B 100–250ms、C 250–450ms、D 450–800ms、E 800–1500ms、F > 1500ms'
    expect(statsHeading('')).toBe(` 统计服务启动以来的全部请求，等级按平均耗时：${grades}`)
    const withSince = statsHeading('2026-01-02T03:04:05.000Z')
    expect(withSince.startsWith(' 统计 ')).toBe(true)
    expect(withSince).toMatch(/\d \d{1,2}:\d{2}:\d{2} 以来的全部请求，等级按平均耗时：S 0–50ms/)
  })

  it('filters by keyword in any case and by the grade of the average', () => {
    const row = (method: string, path: string, avgMs: number) => ({ method, path, avgMs }) as RequestStat
    const rows = [row('GET', '/Saas/tenants', 300), row('POST', '/saas/tenants', 20), row('GET', '/games', 250.5), row('GET', '/x', 450.01)]
    expect(filterStats(rows, 'SAAS', '')).toHaveLength(2)
    expect(filterStats(rows, ' saas ', '')).toEqual(filterStats(rows, 'SAAS', ''))
    expect(filterStats(rows, '', 'C').map((r) => r.path)).toEqual(['/Saas/tenants', '/games'])
    expect(filterStats(rows, 'games', 'S')).toEqual([])
  })
})

describe('trail and platform filters', () => {
  const options = () => ({
    tenants: [{ id: 't1', name: '一号' }],
    stores: [
      { id: 's1', name: '店', tenantId: 't1' },
      { id: 's2', name: '', tenantId: 't9' },
    ],
  })

  it('differ per kind', () => {
    const cases: Array<[TrailKind, string[], string, boolean]> = [
      ['task-steps', ['任务编号', '编号', '任务类型', '事件', '平台', '结果', '租户', '店铺', '时间', '关键词'], '事件', true],
      ['inventory-sync', ['任务编号', '编号', '判断', '平台', '结果', '租户', '店铺', '时间', '关键词'], '判断', true],
      ['store-sessions', ['事件', '平台', '结果', '租户', '店铺', '时间', '关键词'], '事件', false],
    ]
    for (const [kind, labels, eventLabel, eventMore] of cases) {
      const items = trailLogFilters(kind, options)
      expect(items.map((i) => i.label)).toEqual(labels)
      const event = items.find((i) => i.field === 'event')!
      expect([event.label, !!event.more]).toEqual([eventLabel, eventMore])
    }
    const sync = trailLogFilters('inventory-sync', options).find((i) => i.field === 'event')!
    expect((sync.options as { value: string }[]).map((o) => o.value)).toEqual([
      '新关联',
      '更新',
      '未变化',
      '重复',
      '未匹配',
      '其他店铺',
      '失败',
    ])
    expect(trailLogFilters('inventory-sync', options).at(-1)!.placeholder).toBe('说明或商品标题')
  })

  it('name stores with their tenant, the tenant id when unknown', () => {
    expect(storeOptions(options()).map((o) => o.label)).toEqual(['店 · 一号', 's2 · t9'])
    expect(storeOptions(null)).toEqual([])
  })

  it('read the task code of the route query and show step details', () => {
    expect([routeTaskCode('T1'), routeTaskCode(['T2']), routeTaskCode(''), routeTaskCode(undefined), routeTaskCode(3)]).toEqual([
      'T1',
      'T2',
      '',
      '',
      '',
    ])
    expect(detailJson({ a: { b: 1 } })).toBe('{\n  "a": {\n    "b": 1\n  }\n}')
    expect([detailJson(undefined), detailJson(null)]).toEqual(['{}', '{}'])
  })
})

describe('detail facts', () => {
  it('show a missing answer, the business code and the login machine', () => {
    expect([responseStatusText(0), responseStatusText(undefined), responseStatusText(null), responseStatusText(502)]).toEqual([
      '未收到响应',
      '未收到响应',
      '未收到响应',
      '502',
    ])
    expect([bizCodeText('1001', ''), bizCodeText('', '成功'), bizCodeText('4290', '访问过于频繁'), bizCodeText('', '')]).toEqual([
      '1001',
      '成功',
      '4290 · 访问过于频繁',
      '—',
    ])
    expect([
      agentText({ relayed: false, agentName: '前台电脑' }),
      agentText({ relayed: true, agentName: '前台电脑', agentId: 'a1' }),
      agentText({ relayed: true, agentName: '', agentId: 'a1' }),
      agentText({ relayed: true }),
    ]).toEqual(['未经登录机', '前台电脑', 'a1', '—'])
  })
})
