// Hidden columns of an order table, kept per user in local storage under
// name + "-hidden-columns:" + (actor id, else user name).
import { computed, type Ref } from 'vue'
import { useLocalStorage } from '@vueuse/core'
import { useIdentity } from '@/core'

export interface OrderColumn {
  key: string
  title: string
}

const ALWAYS = ['number', 'actions']

/** Toggling keeps each key at most once. */
export function toggledHidden(hidden: readonly string[], key: string, visible: boolean): string[] {
  const rest = hidden.filter((k) => k !== key)
  return visible ? rest : [...rest, key]
}

export function useOrderColumns(name: string, columns: Ref<readonly OrderColumn[]> | (() => readonly OrderColumn[])) {
  const { identity } = useIdentity()
  const list = () => (typeof columns === 'function' ? columns() : columns.value)
  const key = computed(() => `${name}-hidden-columns:${identity.actorId || identity.username}`)
  const hidden = useLocalStorage<string[]>(key, [], { writeDefaults: false })
  const options = computed(() =>
    list()
      .filter((c) => !ALWAYS.includes(c.key))
      .map((c) => ({ key: c.key, label: c.title })),
  )
  const saved = computed(() =>
    list()
      .map((c) => c.key)
      .filter((k) => ALWAYS.includes(k) || !hidden.value.includes(k)),
  )
  const visibility = computed<Record<string, boolean>>(() =>
    Object.fromEntries(list().map((c) => [c.key, ALWAYS.includes(c.key) || !hidden.value.includes(c.key)])),
  )
  function toggle(key: string, visible: boolean) {
    hidden.value = toggledHidden(Array.isArray(hidden.value) ? hidden.value : [], key, visible)
  }
  return { options, saved, toggle, visibility }
}
