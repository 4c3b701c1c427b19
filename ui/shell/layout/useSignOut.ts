// Signing out from the header and the desktop menu.
import { computed, inject, ref } from 'vue'
import { useRouter } from 'vue-router'
import { logoutApi, pagePendingKey, resetIdentity, showApiError } from '../deps'

const signingOut = ref(false)

export function useSignOut() {
  const router = useRouter()
  const pending = inject(pagePendingKey, ref(0))
  const disabled = computed(() => signingOut.value || pending.value > 0)

  async function signOut() {
    if (disabled.value) return
    signingOut.value = true
    try {
      await logoutApi()
      resetIdentity()
      await router.replace('/login')
    } catch (err) {
      showApiError(err)
    } finally {
      signingOut.value = false
    }
  }

  return { signingOut, disabled, signOut }
}
