import { FIELD_LIMITS } from '@/core'

// Records of the selection page as the service answers them.
export interface SelectionContact {
  enabled: boolean
  name: string
  wechat: string
  qrCode: string
}

export interface SelectionGame {
  id: string
  name: string
  cardAttrs: string[]
  attributes: { id: string; label: string }[]
}

export type NoticeDoc = { type: 'doc'; content?: unknown[] } & Record<string, unknown>

export interface SelectionSettings {
  code: string
  enabled: boolean
  shopName: string
  bannerTitle: string
  bannerSubtitle: string
  banner: string
  notice: NoticeDoc | null
  contacts: SelectionContact[]
  gameIds: string[]
  statuses: string[]
  soldMode: 'grey' | 'hide'
  priceMode: 'show' | 'hide'
  cardAttrs: Record<string, string[]>
}

export interface SelectionSettingsAnswer extends SelectionSettings {
  games: SelectionGame[]
  statusOptions: string[]
  defaultShopName: string
  defaultBannerTitle: string
  defaultBannerSubtitle: string
}

export interface SelectionEntry {
  id: string
  name: string
  accessCode: string
  rate: number
  gameIds: string[]
  defaultGameId: string
  regenerateCode?: boolean
}

export interface SelectionEntryList {
  code: string
  entries: SelectionEntry[]
  games: { id: string; name: string }[]
  gameIds: string[]
  version: number
}

export interface SelectionStats {
  total: number
  today: number
  visitors: number
  list: number
  detail: number
  copy: number
  lastAt: string | null
  entries: { id: string; name: string; rate: number; visits: number; details: number; copies: number; deals: number; dealAmount: string }[]
  accounts: {
    id: string
    number: string
    gameName: string
    status: string
    title: string
    views: number
    copies: number
    today?: number
    visitors?: number
    lastAt?: string | null
  }[]
  searches: { gameId: string; gameName: string; term: string; count: number; trend: number[]; lastAt: string }[]
  sales: {
    accountId: string
    number: string
    gameName: string
    entryName: string
    code: string
    salePrice: string | null
    soldAt: string
    completedAt: string | null
  }[]
}

export const DEFAULT_ENTRY_ID = '__default__'
export const MAX_ENTRIES = FIELD_LIMITS.selectionEntries.max
export const MAX_CONTACTS = FIELD_LIMITS.selectionContacts.max
export const MAX_CARD_ATTRS = FIELD_LIMITS.selectionCardAttrs.max
export const NOTICE_MAX_CHARS = FIELD_LIMITS.selectionNoticeChars.max
export const NOTICE_MAX_PICTURES = FIELD_LIMITS.selectionNoticePictures.max
export const BANNER_MAX_BYTES = FIELD_LIMITS.selectionBannerBytes.max
export const QR_MAX_BYTES = FIELD_LIMITS.selectionQrBytes.max
export const NOTICE_PICTURE_MAX_BYTES = FIELD_LIMITS.selectionNoticePictureBytes.max
