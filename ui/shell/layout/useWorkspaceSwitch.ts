// Listing the workspaces of the user and switching the session's workspace.
import { computed, inject, ref, unref, watch, type MaybeRef } from 'vue'
import { useRouter } from 'vue-router'
import {
  defaultLandingPath,
  dialog,
  listWorkspacesApi,
  pagePendingKey,
  resetIdentity,
  useSessionBootstrap,
  showApiError,
  switchTenantApi,
  useIdentity,
  isPlatformWorkspace,
  logoutApi,
  type WorkspaceOption,
} from '../deps'

export function useWorkspaceSwitch(extraBlocked: MaybeRef<boolean> = false) {
  const router = useRouter()
  const { identity } = useIdentity()
  const pending = inject(pagePendingKey, ref(0))

  const items = ref<WorkspaceOption[]>([])
  const loading = ref(false)
  const loadFailed = ref(false)
  const switching = ref(false)
  let generation = 0

  const tenants = computed(() => {
    const current = isPlatformWorkspace(identity) ? null : identity.tenantId
    return items.value.filter((item) => item.workspace === 'tenant' && item.tenantId !== current)
  })
  const platform = computed(() => items.value.find((item) => item.workspace === 'platform'))
  const blocked = computed(() => unref(extraBlocked) || switching.value || unref(pending) > 0)

  async function load() {
    const mine = ++generation
    items.value = []
    loadFailed.value = false
    if (!identity.canSwitchWorkspace) return
    loading.value = true
    try {
      const answer = await listWorkspacesApi()
      if (mine === generation) items.value = answer.items
    } catch {
      if (mine === generation) loadFailed.value = true
    } finally {
      if (mine === generation) loading.value = false
    }
  }

  watch(
    () => [identity.workspace, identity.tenantId, identity.canSwitchWorkspace],
    () => void load(),
    { immediate: true },
  )

  async function perform(tenantId: string) {
    switching.value = true
    try {
      await switchTenantApi({ tenantId })
      const next = await useSessionBootstrap().initialize({ force: true })
      await router.replace(defaultLandingPath(next))
    } catch (err) {
      showApiError(err)
      // the session may be half switched: end it on the service too
      try {
        await logoutApi({ ignoreToast: true, suppressAuthExpired: true })
      } catch {
        // already signed out or unreachable
      }
      resetIdentity()
      useSessionBootstrap().reset()
      await router.replace('/login')
    } finally {
      switching.value = false
    }
  }

  function switchTenant(tenantId: string) {
    if (blocked.value) return
    const toTenant = tenantId !== ''
    dialog.confirm({
      title: toTenant ? '进入租户工作台？' : '返回平台后台？',
      content: '切换将关闭当前页面，未保存的修改将丢失',
      confirmText: toTenant ? '进入租户' : '返回平台',
      cancelText: '取消',
      onConfirm: () => {
        if (blocked.value) return
        void perform(tenantId)
      },
    })
  }

  return { tenants, platform, identity, loading, loadFailed, blocked, switching, load, switchTenant }
}
