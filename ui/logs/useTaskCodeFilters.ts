// Filters of a page that the route query `taskCode` pre-filters: the task code is the first value
// and the first request's; a change of it to another non-empty code resets the other filters.
import { reactive, watch } from 'vue'
import { useRoute } from 'vue-router'
import { useFilterSchema, type FilterSchemaItem } from '@/kit'
import { routeTaskCode, taskCodeValues } from './rules'

export function useTaskCodeFilters(schema: () => FilterSchemaItem[]) {
  const route = useRoute()
  const filters = useFilterSchema(schema, { state: reactive(taskCodeValues(routeTaskCode(route.query.taskCode))) })
  watch(
    () => routeTaskCode(route.query.taskCode),
    (code, before) => {
      if (code && code !== before) filters.filterSchema.apply({ taskCode: code })
    },
  )
  return filters
}
