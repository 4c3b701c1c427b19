// Public surface of the organisation area for other areas.
export { default as BusinessDictionaryView } from './BusinessDictionaryView.vue'
