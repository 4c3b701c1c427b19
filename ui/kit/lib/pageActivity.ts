import { computed, hasInjectionContext, inject, isRef, unref, type ComputedRef, type InjectionKey, type Ref } from 'vue'

/**
 * Keys under which the signed-in layout provides the page state. The core owns the values;
 * the kit only reads them (absent outside cached pages: the page counts as active).
 */
export const pageActivityKey: InjectionKey<Ref<boolean> | boolean> | string = 'pageActivity'
export const pagePendingKey: InjectionKey<Ref<number> | number> | string = 'pagePending'

let activityKey: InjectionKey<unknown> | string = pageActivityKey

/** Lets the core hand over its own injection key for the page-activity flag. */
export function setPageActivityKey(key: InjectionKey<unknown> | string): void {
  activityKey = key
}

export function usePageActivity(): ComputedRef<boolean> {
  const provided = (hasInjectionContext() ? inject(activityKey as InjectionKey<unknown>, true) : true) as Ref<boolean> | boolean | undefined
  return computed(() => (isRef(provided) ? provided.value !== false : unref(provided) !== false))
}
