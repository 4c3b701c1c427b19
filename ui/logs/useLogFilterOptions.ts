// The tenant and store options of the platform log filters, loaded once per page; a failure is
// shown and leaves both lists empty.
import { shallowRef } from 'vue'
import { showApiError } from '@/core'
import { getPushLogOptionsApi } from './api'
import type { LogFilterOptions } from './types'

export function useLogFilterOptions() {
  const options = shallowRef<LogFilterOptions | null>(null)
  getPushLogOptionsApi().then(
    (answer) => (options.value = { tenants: answer?.tenants ?? [], stores: answer?.stores ?? [] }),
    (error) => showApiError(error),
  )
  return () => options.value
}
