// Keeps unsaved personal data from being lost: "/login" always passes, nothing leaves while saving,
// and unsaved changes ask before the route changes or the window is left.
import { onBeforeRouteLeave } from 'vue-router'
import { useEventListener } from '@vueuse/core'
import { openConfirm } from '@/core'

export function useLeaveGuard(dirty: () => boolean, saving: () => boolean) {
  useEventListener(window, 'beforeunload', (event: BeforeUnloadEvent) => {
    if (!dirty()) return
    event.preventDefault()
    event.returnValue = ''
  })
  // One question at a time: a second attempt while it is open stays where it is, and so does the
  // same attempt repeated right after the answer "stay" (a tab regaining focus selects itself again).
  let asking = false
  let refused = { path: '', at: 0 }
  onBeforeRouteLeave((to) => {
    if (to.path === '/login') return true
    if (saving()) return false
    if (!dirty()) return true
    if (asking) return false
    if (refused.path === to.fullPath && Date.now() - refused.at < 800) return false
    asking = true
    return new Promise<boolean>((resolve) => {
      const answer = (leave: boolean) => {
        asking = false
        if (!leave) refused = { path: to.fullPath, at: Date.now() }
        resolve(leave)
      }
      openConfirm({
        title: '离开当前页面？',
        content: '有未保存的修改，关闭或刷新页签会丢失这些修改',
        confirmText: '离开页面',
        cancelText: '继续编辑',
        onConfirm: () => answer(true),
        onCancel: () => answer(false),
      })
    })
  })
}
