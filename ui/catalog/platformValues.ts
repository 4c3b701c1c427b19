import type { PlatformValueSet } from './types'

export interface PlatformValueEntry {
  platform: string
  title: string
  state: 'values' | 'unsupported' | 'indistinct' | 'unconfigured'
  text: string
  tooltip: string
}

/** One entry per value set: what the record maps to on that platform. */
export function platformValueEntries(
  kind: 'accountTypes' | 'servers',
  id: string,
  platforms: Record<string, boolean> | undefined,
  sets: readonly PlatformValueSet[],
): PlatformValueEntry[] {
  return sets.map((set) => {
    const method = set.method === 'import' ? '批量导入' : set.method === 'single' ? '单个发布' : ''
    const title = method ? `${set.platformName}·${method}` : set.platformName
    const map = set[kind] ?? {}
    const values = map[id] ?? []
    const supported = platforms?.[set.platform] !== false
    if (values.length && supported)
      return {
        platform: set.platform,
        title,
        state: 'values',
        text: values.map((v) => v.value).join(' / '),
        tooltip: values.map((v) => `${v.label || v.key}：${v.value}`).join('\n'),
      }
    if (!supported) return { platform: set.platform, title, state: 'unsupported', text: '不支持', tooltip: '' }
    if (set.method && Object.keys(map).length === 0)
      return { platform: set.platform, title, state: 'indistinct', text: '不区分', tooltip: '' }
    return { platform: set.platform, title, state: 'unconfigured', text: '未配置', tooltip: '' }
  })
}
