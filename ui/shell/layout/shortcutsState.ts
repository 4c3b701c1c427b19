import { ref } from 'vue'

/** Whether the shortcut list is open (one for the layout). */
export const shortcutsVisible = ref(false)
