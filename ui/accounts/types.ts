// Records of the game-account inventory as the service sends them.

export const FLOW_STATUSES = ['待上架', '已上架', '出售中', '已售出', '售后中'] as const
export const ACCOUNT_STATUSES = ['正常', '问题号', '作废号'] as const
export const REAL_NAME_STATUSES = ['可二次', '不可二次', '包人脸'] as const
export const RECOVERY_STATUSES = ['回收中', '已完成', '已退还'] as const
export const RECOVERY_SETTLE_STATUSES = ['待结算', '部分结算', '已结算', '超额结算'] as const
/** The seven words of the list's status filter: flow words, then 问题号 and 作废号. */
export const LIST_STATUS_WORDS = [...FLOW_STATUSES, '问题号', '作废号'] as const
export const DATA_SOURCE_LABELS: Record<string, string> = {
  manual: '本地录入',
  sync: '交易平台同步',
  cs: '客服系统',
}
export const STORE_STATES = [
  '待审核', '待发布', '导入成功', '导入失败', '审核通过', '审核被拒',
  '待下架', '下架失败', '已撤下', '出售中', '已售出', '已退回',
] as const

export interface ChannelState {
  channelId: string
  channelName: string
  state: string
  reason?: string
  platformPrice?: string
  listingPrice?: string
}

export interface GameAccount {
  id?: string
  number?: string
  version?: number
  createdBy?: string
  createdAt?: string
  updatedAt?: string
  gameId?: string
  gameName?: string
  accountType?: string
  accountTypeName?: string
  serverId?: string
  serverName?: string
  loginAccount?: string
  hasPassword?: boolean
  password?: string
  uid?: string
  realNameStatus?: string
  status?: string
  accountStatus?: string
  problemReason?: string
  voidReason?: string
  voidSource?: string
  mergedInto?: string
  recoveryStatus?: string
  recoverySettleStatus?: string
  recoveryOrder?: Record<string, unknown>
  recoveryEmployeeId?: string
  recoveryChannelId?: string
  recoveryPaidAt?: string
  costPrice?: string
  sellingPrice?: string
  negotiable?: boolean
  acquiredAt?: string
  stockedAt?: string
  listedAt?: string
  soldAt?: string
  boundPhone?: string
  sellerPhone?: string
  rebindAt?: string
  rebindCooldownDays?: number
  rebindCooldownUntil?: string
  productTitle?: string
  productDescription?: string
  introduction?: string
  notes?: string
  distributionTagId?: string
  tagIds?: string[]
  gameAttributes?: Record<string, unknown>
  sale?: Record<string, unknown>
  saleListingId?: string
  afterSaleOrder?: Record<string, unknown>
  pendingDelistChannelIds?: string[]
  scheduledListing?: { at: string; stores: string[] }
  channelStates?: ChannelState[]
  listingChannelIds?: string[]
  dataSource?: string
  syncSource?: string
  organizeTypes?: string[]
  coverScreenshotId?: string
}

export interface AccountScreenshot {
  id: string
  purpose: string
  listingId?: string
}

export interface ImagePayload {
  data: string
  mimeType: string
}

export interface GameAccountDetail {
  account: GameAccount
  listings: Array<Record<string, unknown>>
  screenshots: AccountScreenshot[]
}

export interface AccountListStats {
  statuses: Array<{ status: string; count: number }>
  online: Array<{ channelId: string; channelName: string; count: number }>
  avgStockDays: number | null
  expectedProfit?: string
  profitCovered: number
}

export interface AccountListAnswer {
  items: GameAccount[]
  total: number
  totalCost: string
  totalSellingPrice?: string
  stats: AccountListStats
}

export interface IntakeCheckAnswer {
  active?: { number: string; status: string }
  history: Array<{ id: string; number: string; status: string; accountStatus: string }>
}
