import { getCurrentScope, onScopeDispose, ref, shallowRef, watch } from 'vue'
import { getCurrentIdentityApi, hasPermission, runWithToast } from '@/core'
import { getAttributeFormApi } from './api'
import type { AttributeForm } from './types'

/** Loads a game's attribute form while enabled; late answers are dropped. */
export function useAttributeForm(gameId: () => string | null | undefined, enabled: () => boolean = () => true) {
  const data = shallowRef<AttributeForm | null>(null)
  const loading = ref(false)
  let counter = 0

  const load = async () => {
    const mine = ++counter
    const id = gameId()
    if (!id || !enabled()) return
    loading.value = true
    try {
      await runWithToast(async () => {
        const identity = await getCurrentIdentityApi()
        if (mine !== counter) return
        if (!hasPermission(identity, 'attributes.view') && !hasPermission(identity, 'account.create')) {
          data.value = null
          return
        }
        const form = await getAttributeFormApi(id)
        if (mine === counter) data.value = form
      })
    } finally {
      if (mine === counter) loading.value = false
    }
  }

  watch(
    () => [gameId(), enabled()] as const,
    () => {
      counter++
      data.value = null
      loading.value = false
      void load()
    },
    { immediate: true },
  )

  if (getCurrentScope()) onScopeDispose(() => counter++)

  return { data, loading, load }
}
