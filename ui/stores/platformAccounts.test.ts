import { describe, expect, it } from 'vitest'
import { filtersFromQuery, recordsText, resetContent, resetToast } from './platformAccounts'

describe('tenant accounts texts', () => {
  it('lists the non-zero records and the running tasks', () => {
    const zero = { listingCount: 0, taskCount: 0, profileScreenshotCount: 0, activeTaskCount: 0 }
    expect(recordsText(zero)).toBe('—')
    expect(recordsText({ ...zero, listingCount: 2, profileScreenshotCount: 1 })).toBe('店铺记录 2 · 平台资料截图 1')
    expect(recordsText({ ...zero, taskCount: 3, activeTaskCount: 1 })).toBe('任务 3（进行中任务 1）')
    expect(resetContent({ ...zero } as any)).toContain('当前没有店铺记录、任务和平台资料截图。')
    expect(resetContent({ ...zero, listingCount: 1 } as any)).toContain('；当前有 店铺记录 1。')
  })

  it('names the cleared tasks only when asked to clear them', () => {
    expect(resetToast('A-1', { listings: 2, screenshots: 1, clearTasks: false, tasks: 0 })).toBe('已复位A-1，删除店铺记录 2 条、截图 1 张')
    expect(resetToast('A-1', { listings: 0, screenshots: 0, clearTasks: true, tasks: 3 })).toBe(
      '已复位A-1，删除店铺记录 0 条、截图 0 张，清空任务 3 条',
    )
  })

  it('takes the filters from a link', () => {
    expect(filtersFromQuery({})).toBeNull()
    expect(filtersFromQuery({ keyword: ' ', tenantId: 't1' })).toBeNull()
    expect(filtersFromQuery({ keyword: 'A-1', tenantId: 't1' })).toEqual({ keyword: 'A-1', tenantId: 't1' })
    expect(filtersFromQuery({ keyword: 'A-1', tenantId: ['t1'] })).toEqual({ keyword: 'A-1', tenantId: '' })
  })
})
