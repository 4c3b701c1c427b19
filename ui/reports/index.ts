// Public surface of the reports area for other areas (the notification centre).
import { defineAsyncComponent } from 'vue'

export type { ReportDocument } from './types'
export { reportDocToText, reportDocToLabelText, reportDocVariableKeys, fillReportVariables, reportDocClass } from './reportDoc'
export { REPORT_VARIABLE_LABELS, REPORT_VARIABLE_GROUPS } from './reportVariables'

/** The read-only document view, loaded on demand (the editor never rides with the shell's first load). */
export const ReportDocView = defineAsyncComponent(() => import('./ReportDocView.vue'))
