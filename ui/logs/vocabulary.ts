// Words of the log pages that the service spells the same way.
import type { TrailKind } from './types'

export interface RequestGrade {
  grade: 'S' | 'A' | 'B' | 'C' | 'D' | 'E' | 'F'
  label: string
  /** Inclusive upper bound in milliseconds; none for the last grade. */
  max: number | null
  range: string
  tone: string
}

export const REQUEST_GRADES: readonly RequestGrade[] = [
  { grade: 'S', label: '极速', max: 50, range: '0–50ms', tone: 'bg-teal-100 text-teal-700' },
  { grade: 'A', label: '优秀', max: 100, range: '50–100ms', tone: 'bg-green-100 text-green-700' },
  { grade: 'B', label: '良好', max: 250, range: '100–250ms', tone: 'bg-blue-100 text-blue-700' },
  { grade: 'C', label: '正常', max: 450, range: '250–450ms', tone: 'bg-slate-100 text-slate-700' },
  { grade: 'D', label: '较慢', max: 800, range: '450–800ms', tone: 'bg-yellow-100 text-yellow-800' },
  { grade: 'E', label: '缓慢', max: 1500, range: '800–1500ms', tone: 'bg-orange-100 text-orange-700' },
  { grade: 'F', label: '严重缓慢', max: null, range: '> 1500ms', tone: 'bg-red-100 text-red-700' },
]

export const PLATFORM_LABELS: Readonly<Record<string, string>> = { pangxie: '螃蟹', panzhi: '盼之' }

export const PUSH_OPERATION_LABELS: Readonly<Record<string, string>> = {
  publish: '上架',
  delist: '下架',
  update: '改价',
  renovate: '翻新',
  sync: '同步',
  inventory: '同步账号',
  auth: '扫码授权',
  session: '登录巡检',
  template: '模板检查',
  catalog: '目录同步',
  other: '其他',
}

export const TRAIL_TITLES: Readonly<Record<TrailKind, string>> = {
  'task-steps': '任务步骤',
  'inventory-sync': '同步明细',
  'store-sessions': '店铺会话',
}

export const TRAIL_EVENTS: Readonly<Record<TrailKind, readonly string[]>> = {
  'task-steps': ['任务状态', '排队', '执行中', '提交导入', '等待平台', '回查', '成功', '失败', '待人工', '已取消'],
  'inventory-sync': ['新关联', '更新', '未变化', '重复', '未匹配', '其他店铺', '失败'],
  'store-sessions': [
    '巡检有效',
    '巡检失效',
    '巡检未知',
    '登录保存',
    '登录更新',
    'Cookie 刷新',
    '清除登录',
    '登录失效',
    '新建店铺',
    '删除店铺',
    '启用',
    '停用',
  ],
}

export const TRAIL_TASK_TYPES: readonly string[] = ['上架', '下架', '翻新', '同步', '更新商品', '同步账号']

export const HANDLING_STATUS_LABELS = { pending: '待处理', processed: '已处理', unsupported: '无法复测' } as const

export const RETEST_RESULT_LABELS = { passed: '未超过阈值', slow: '仍然较慢', failed: '复测失败', unsupported: '无法复测' } as const

export const MIN_DURATION_CHOICES: readonly number[] = [200, 500, 1000, 3000, 5000]
