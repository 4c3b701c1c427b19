// Filters of a page that the route query `taskCode` pre-filters: the task code is the first value
// and the first request's; a change of it to another non-empty code resets the other filters.
// Only the page's own route counts (a page kept open in a tab ignores other pages' queries), and a
// page without task fields ignores it.
import { reactive, watch } from 'vue'
import { useRoute } from 'vue-router'
import { useFilterSchema, type FilterSchemaItem } from '@/kit'
import { routeTaskCode, taskCodeValues } from './rules'

export function useTaskCodeFilters(schema: () => FilterSchemaItem[], takesTaskCode = true) {
  const route = useRoute()
  const ownPath = route.path
  const code = () => (takesTaskCode && route.path === ownPath ? routeTaskCode(route.query.taskCode) : '')
  let applied = code()
  const filters = useFilterSchema(schema, { state: reactive(taskCodeValues(applied)) })
  watch(code, (next) => {
    if (!next || next === applied) return
    applied = next
    filters.filterSchema.apply({ taskCode: next })
  })
  return filters
}
