// Platform code → icon address for the log pages: one map filled by one load of the platform list;
// after a failed load the next call tries again.
import { reactive } from 'vue'
import { listPlatformsApi } from '@/stores'

const icons = reactive<Record<string, string>>({})
let state: 'idle' | 'loading' | 'done' = 'idle'

export function usePlatformIcons(): Record<string, string> {
  if (state === 'idle') {
    state = 'loading'
    listPlatformsApi().then(
      (answer) => {
        for (const p of answer?.items ?? []) icons[p.code] = p.iconUrl ?? ''
        state = 'done'
      },
      () => {
        state = 'idle'
      },
    )
  }
  return icons
}
