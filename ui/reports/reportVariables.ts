// The report variables by key and by group, from the shared vocabulary.
import { REPORT_VARIABLE_ENTRIES, REPORT_VARIABLE_GROUP_ENTRIES } from '@/core'

export const REPORT_VARIABLE_KEYS: readonly string[] = REPORT_VARIABLE_ENTRIES.map((v) => v.key)

export const REPORT_VARIABLE_LABELS: Readonly<Record<string, string>> = Object.fromEntries(
  REPORT_VARIABLE_ENTRIES.map((v) => [v.key, v.label]),
)

export interface ReportVariableGroup {
  label: string
  keys: string[]
}

/** The variables by group, in the vocabulary's order. */
export const REPORT_VARIABLE_GROUPS: readonly ReportVariableGroup[] = REPORT_VARIABLE_GROUP_ENTRIES.map((g) => ({
  label: g.label,
  keys: REPORT_VARIABLE_ENTRIES.filter((v) => v.group === g.id).map((v) => v.key),
}))

export function isReportVariable(key: string): boolean {
  return key in REPORT_VARIABLE_LABELS
}

/** The groups reduced to the allowed keys, without groups left empty (the insert menu). */
export function variableGroupsFor(allowed: readonly string[]): ReportVariableGroup[] {
  const set = new Set(allowed)
  return REPORT_VARIABLE_GROUPS.map((g) => ({ label: g.label, keys: g.keys.filter((k) => set.has(k)) })).filter((g) => g.keys.length > 0)
}
