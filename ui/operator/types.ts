// Records of the operator's back office, as the service answers them.

export interface TenantRecord {
  id: string
  name: string
  code: string
  enabled: boolean
  customerService: boolean
  bindingCode: string
  /** The tenant's permission set; [] is "not configured"; absent only for a legacy tenant holding everything. */
  permissions?: string[]
  loginUsername: string
  isSuperAdmin: boolean
}

export interface DeletedTenant extends TenantRecord {
  deletedAt: string
  deletedBy: string
}

export interface NewTenantValues {
  name: string
  enabled: boolean
  customerService: boolean
  loginUsername: string
  loginPassword: string
}

export interface TenantValues {
  name: string
  enabled: boolean
  customerService: boolean
}

export interface RenovateConfig {
  delaySeconds: number
  batchGapMinutes: number
  accountGapSeconds: number
}

export interface IntervalConfig {
  intervalMinutes: number
}

export interface CsCallbackConfig {
  url: string
  /** Whole for holders of platform.settings.manage, else its first 9 characters; "" without a secret. */
  secret: string
}
