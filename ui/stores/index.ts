// Public surface of the stores area (trading platforms and stores) for other areas.
export * from './api'
// Store pickers of other areas (sale dialog, relist choice).
export { default as StoreGroupList } from './StoreGroupList.vue'
export { default as PlatformAvatar } from './PlatformAvatar.vue'
export { storePickerName, identityWord } from './display'
