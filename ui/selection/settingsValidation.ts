// Checks of the selection settings form, reported together in one toast.
import type { NoticeDoc, SelectionSettings } from './types'
import { MAX_CARD_ATTRS, MAX_CONTACTS, NOTICE_MAX_CHARS, NOTICE_MAX_PICTURES } from './types'

export interface NoticeStats {
  chars: number
  pictures: number
}

/** Code points of every text node and the number of pictures. */
export function noticeStats(doc: NoticeDoc | null | undefined): NoticeStats {
  const stats = { chars: 0, pictures: 0 }
  const walk = (n: any) => {
    if (!n || typeof n !== 'object') return
    if (n.type === 'text' && typeof n.text === 'string') stats.chars += [...n.text].length
    if (n.type === 'image') stats.pictures += 1
    if (Array.isArray(n.content)) n.content.forEach(walk)
  }
  walk(doc)
  return stats
}

export type SettingsTab = 'decoration' | 'display'

export interface SettingsProblem {
  tab: SettingsTab
  section: string
  message: string
}

const chars = (s: string) => [...(s ?? '').trim()].length

export function settingsProblems(s: SelectionSettings): SettingsProblem[] {
  const out: SettingsProblem[] = []
  const deco = (section: string, message: string) => out.push({ tab: 'decoration', section, message })
  const disp = (section: string, message: string) => out.push({ tab: 'display', section, message })
  if (chars(s.shopName) > 20) deco('店铺名称', '店铺名称最多20字')
  if (chars(s.bannerTitle) > 20) deco('主标题', '主标题最多20字')
  if (chars(s.bannerSubtitle) > 40) deco('副标题', '副标题最多40字')
  const stats = noticeStats(s.notice)
  if (stats.chars > NOTICE_MAX_CHARS) deco('公告', `公告最多${NOTICE_MAX_CHARS}字，当前${stats.chars}字`)
  if (stats.pictures > NOTICE_MAX_PICTURES) deco('公告', `公告最多${NOTICE_MAX_PICTURES}张图片`)
  if (s.contacts.length > MAX_CONTACTS) deco('客服', `最多设置 ${MAX_CONTACTS} 个客服`)
  s.contacts.forEach((c, i) => {
    const section = `第${i + 1}个客服`
    if (!chars(c.name)) deco(section, '请填写称呼')
    else if (chars(c.name) > 10) deco(section, '称呼最多10字')
    if (!chars(c.wechat)) deco(section, '请填写微信号')
    else if (chars(c.wechat) > 30) deco(section, '微信号最多30字')
  })
  if (s.statuses.length === 0) disp('展示哪些状态', '至少选择一个展示状态')
  for (const [, ids] of Object.entries(s.cardAttrs))
    if (ids.length > MAX_CARD_ATTRS) disp('卡片属性', `每个游戏最多选 ${MAX_CARD_ATTRS} 个`)
  return out
}

const TAB_LABEL: Record<SettingsTab, string> = { decoration: '店铺装修', display: '展示规则' }

/** The one toast text: each problem as "tab「section」：message", joined. */
export function settingsToastText(problems: SettingsProblem[]): string {
  return problems.map((p) => `${TAB_LABEL[p.tab]}「${p.section}」：${p.message}`).join('；')
}

/** Toggles an attribute in a game's card attributes; a fifth is refused (answers null). */
export function toggleCardAttr(current: string[], id: string): string[] | null {
  if (current.includes(id)) return current.filter((x) => x !== id)
  if (current.length >= MAX_CARD_ATTRS) return null
  return [...current, id]
}
