// The platform list for filters of other pages: read only for users who may see it.
import { ref } from 'vue'
import { runWithToast, useIdentity } from '@/core'
import { listPlatformsApi, type PlatformChannel } from './api'

export function usePlatformOptions() {
  const platforms = ref<PlatformChannel[]>([])
  const { loadIdentity, can } = useIdentity()
  async function load() {
    await runWithToast(async () => {
      await loadIdentity()
      platforms.value = can('platforms.view') ? ((await listPlatformsApi()).items ?? []) : []
    })
  }
  return { platforms, load }
}
