// Records of the game catalogue and of the per-game attribute forms, as the
// service sends them.
import type { ControlTypeKey, ControlValueType } from '@/core'

export interface GameFieldSetting {
  required: boolean
  visible: boolean
}

export interface AccountType {
  code: string
  name: string
  enabled: boolean
  sortOrder: number
  platforms?: Record<string, boolean>
}

export interface Game {
  id: string
  name: string
  code: string
  vendor: string
  enabled: boolean
  iconUrl: string
  coverUrl: string
  fieldSettings: Record<string, GameFieldSetting>
  accountTypes: AccountType[]
}

export interface GameServer {
  id: string
  gameId: string
  parentId: string
  name: string
  code: string
  enabled: boolean
  selectable: boolean
  sortOrder: number
  platforms?: Record<string, boolean>
}

export interface PlatformValue {
  key: string
  label: string
  value: string
}

export interface PlatformValueSet {
  platform: string
  platformName: string
  method: '' | 'import' | 'single'
  accountTypes: Record<string, PlatformValue[]>
  servers: Record<string, PlatformValue[]>
}

export type AttributeControlType = ControlTypeKey

export type AttributeValueType = ControlValueType

export interface AttributeRules {
  min?: number
  max?: number
  integer?: true
  minLength?: number
  maxLength?: number
}

export interface AttributeGroup {
  id: string
  name: string
  sortOrder: number
  enabled: boolean
}

export interface AttributeDefinition {
  id: string
  groupId: string
  code: string
  label: string
  controlType: AttributeControlType
  valueType?: AttributeValueType
  rules: AttributeRules
  unit?: string
  helpText?: string
  sortOrder: number
  enabled: boolean
  requiredOnIntake: boolean
  requiredOnListing: boolean
  isPublic: boolean
  filterable: boolean
}

export interface AttributeOption {
  id: string
  attributeId: string
  code: string
  label: string
  category?: string
  enabled: boolean
  sortOrder: number
}

export interface AttributeForm {
  groups: AttributeGroup[]
  definitions: AttributeDefinition[]
  options: AttributeOption[]
}

export type AttributeResource = 'groups' | 'definitions' | 'options'
