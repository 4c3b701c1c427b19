// Public surface of the game catalogue for other areas.
export * from './types'
export {
  ATTRIBUTE_CONTROL_TYPES,
  ATTRIBUTE_CONTROL_KEYS,
  buildAttributeFields,
  attributeLevelOptions,
  attributeValueText,
  isChoiceControl,
  optionLabel,
  valueTypeOf,
} from './attributes'
export type { AttributeFormField } from './attributes'
export { GAME_FIELD_DEFINITIONS, resolveGameFieldSetting, resolveGameFieldSettings } from './fieldSettings'
export type { GameFieldDefinition } from './fieldSettings'
export { vendorOptions } from './vendors'
export { gameInitial, gameMatches } from './gameSearch'
export {
  listGamesApi,
  createGameApi,
  updateGameApi,
  listGameServersApi,
  createGameServerApi,
  updateGameServerApi,
  deleteGameServerApi,
  listPlatformValuesApi,
  getAttributeFormApi,
  saveAttributeResource,
  deleteAttributeResource,
} from './api'
export type { GameInput, GameAccountTypesInput, GameServerInput } from './api'
export { registerCatalogLoaders } from './referenceData'
export { useGameCatalog } from './useGameCatalog'
export { useAttributeForm } from './useAttributeForm'
export { default as AttributeImageField } from './AttributeImageField.vue'
export { default as ResourceTree } from './ResourceTree.vue'
export type { ResourceTreeRecord } from './ResourceTree.vue'
export { default as GameFieldSettingsTable } from './GameFieldSettingsTable.vue'
export { default as GameImageSettings } from './GameImageSettings.vue'
export { default as GameServerTree } from './GameServerTree.vue'
export { default as PlatformValueList } from './PlatformValueList.vue'
export { default as ResourceEditorDialog } from './ResourceEditorDialog.vue'
export { default as GameAttributesDialog } from './designer/GameAttributesDialog.vue'
export {
  registerCatalogExtensions,
  syncedGamePicker,
  platformGameDirectory,
  syncedGameCreatedText,
  attributePicturePreparer,
} from './extensions'
export type { PreparedPicture } from './extensions'
