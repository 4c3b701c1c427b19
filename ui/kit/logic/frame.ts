import { onBeforeUnmount, ref, watch, type Ref } from 'vue'

export interface PageTab {
  path: string
  label: string
}

export const MIN_SPIN_MS = 400

/** Spinner that shows at least 400 ms once `loading` turns true. */
export function useMinimumSpin(loading: Ref<boolean | undefined> | (() => boolean | undefined), minimum = MIN_SPIN_MS) {
  const spinning = ref(false)
  let started = 0
  let timer: ReturnType<typeof setTimeout> | undefined
  const cancel = () => {
    if (timer) clearTimeout(timer)
    timer = undefined
  }
  watch(
    loading,
    (on) => {
      cancel()
      if (on) {
        if (!spinning.value) started = Date.now()
        spinning.value = true
      } else if (spinning.value) {
        const left = minimum - (Date.now() - started)
        if (left <= 0) spinning.value = false
        else
          timer = setTimeout(() => {
            timer = undefined
            spinning.value = false
          }, left)
      }
    },
    { immediate: true },
  )
  try {
    onBeforeUnmount(cancel)
  } catch {
    // used outside a component (tests)
  }
  return { spinning, cancel }
}
