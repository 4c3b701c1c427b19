// Records of the game-account inventory as the service sends them.
import {
  ACCOUNT_STATUS_VALUES,
  DATA_SOURCE_LABELS as DATA_SOURCE_LABEL_TABLE,
  FLOW_STATUS_VALUES,
  LIST_CATEGORY_VALUES,
  REAL_NAME_STATUS_VALUES,
  RECOVERY_SETTLE_STATUS_VALUES,
  RECOVERY_STATUS_VALUES,
  STORE_STATE_VALUES,
} from '@/core'

export const FLOW_STATUSES = FLOW_STATUS_VALUES
export const ACCOUNT_STATUSES = ACCOUNT_STATUS_VALUES
export const REAL_NAME_STATUSES = REAL_NAME_STATUS_VALUES
export const RECOVERY_STATUSES = RECOVERY_STATUS_VALUES
export const RECOVERY_SETTLE_STATUSES = RECOVERY_SETTLE_STATUS_VALUES
/** The seven words of the list's status filter: flow words, then 问题号 and 作废号. */
export const LIST_STATUS_WORDS = LIST_CATEGORY_VALUES
export const DATA_SOURCE_LABELS: Record<string, string> = DATA_SOURCE_LABEL_TABLE
export const STORE_STATES = STORE_STATE_VALUES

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
