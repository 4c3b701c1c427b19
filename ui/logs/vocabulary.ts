// Words of the log pages, from the generated contract the service shares.
import {
  MIN_DURATION_CHOICES,
  PLATFORM_LABELS as CONTRACT_PLATFORM_LABELS,
  PUSH_OPERATION_LABELS as CONTRACT_PUSH_OPERATION_LABELS,
  REQUEST_GRADES,
  SLOW_LOG_HANDLING_STATUS_LABELS,
  SLOW_LOG_RETEST_RESULT_LABELS,
  TRAIL_EVENTS,
  TRAIL_TASK_TYPES,
  TRAIL_TITLES,
  type RequestGradeEntry,
} from '@/core'

export type RequestGrade = RequestGradeEntry
export { MIN_DURATION_CHOICES, REQUEST_GRADES, TRAIL_EVENTS, TRAIL_TASK_TYPES, TRAIL_TITLES }

/** Labels by code; a code the list does not know is shown as it is. */
export const PLATFORM_LABELS: Readonly<Record<string, string>> = CONTRACT_PLATFORM_LABELS
export const PUSH_OPERATION_LABELS: Readonly<Record<string, string>> = CONTRACT_PUSH_OPERATION_LABELS
export const HANDLING_STATUS_LABELS = SLOW_LOG_HANDLING_STATUS_LABELS
export const RETEST_RESULT_LABELS = SLOW_LOG_RETEST_RESULT_LABELS
