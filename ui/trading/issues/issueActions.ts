// The resolutions each issue type offers in the issue dialog, in button order.

export interface IssueActionChoice {
  key: string
  label: string
  destructive?: boolean
}

const ACTIONS: Record<string, IssueActionChoice[]> = {
  信息冲突: [
    { key: 'keep', label: '保持本地' },
    { key: 'adopt', label: '采纳来源' },
  ],
  改价未同步: [
    { key: 'retry-price', label: '重新改价' },
    { key: 'ignore', label: '忽略' },
  ],
  撤下后在售: [{ key: 'ignore', label: '忽略' }],
  多店在售: [{ key: 'ignore', label: '忽略' }],
  待关联: [{ key: 'ignore', label: '忽略' }],
  疑似重复: [{ key: 'distinct', label: '不是重复' }],
  待补录: [
    { key: 'fill-shelved', label: '用平台上架时间补录' },
    { key: 'delete', label: '删除账号', destructive: true },
  ],
}

export function issueActions(type: string, field?: string): IssueActionChoice[] {
  const list = ACTIONS[type] ?? []
  // A sale-state conflict is handled with the account's own actions, not adopted.
  return type === '信息冲突' && field === 'status' ? list.filter((a) => a.key !== 'adopt') : list
}

/** The tab to show after a reload: the current one while it still has issues, else the first with any. */
export function nextTab(current: string, counts: Record<string, number>): string {
  if (counts[current]) return current
  return Object.keys(counts).find((t) => counts[t] > 0) ?? ''
}
