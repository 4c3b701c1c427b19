// The one entry dialog of the application and the in-page announcement of new accounts.
import { ref } from 'vue'
import { useEventBus, type EventBusKey } from '@vueuse/core'

const visible = ref(false)

/** Shared state of the global entry dialog. */
export function useAccountEntry() {
  return {
    visible,
    open: () => {
      visible.value = true
    },
  }
}

export const ACCOUNT_CREATED_EVENT = 'account-created'
export const accountCreatedKey: EventBusKey<string> = Symbol.for(ACCOUNT_CREATED_EVENT)

/** The in-page event `account-created`: one emission per new account id. */
export function useAccountCreated() {
  return useEventBus(accountCreatedKey)
}
