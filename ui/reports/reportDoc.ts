// Report documents as text: the conversions the previews, limits and the service's twin share
// (tests/reports/doc-cases.json runs on both sides).
import { isReportVariable, REPORT_VARIABLE_LABELS } from './reportVariables'
import type { ReportDocument } from './types'

const RULE = '─'.repeat(10)

export function reportDocToText(node: ReportDocument | null | undefined, mapper: (key: string) => string = (k) => `{${k}}`): string {
  if (!node) return ''
  const kids = node.content ?? []
  switch (node.type) {
    case 'text':
      return node.text ?? ''
    case 'hardBreak':
      return '\n'
    case 'horizontalRule':
      return RULE
    case 'paragraph':
    case 'heading':
      return kids.map((k) => reportDocToText(k, mapper)).join('')
    case 'doc':
    case 'listItem':
      return kids.map((k) => reportDocToText(k, mapper)).join('\n')
    case 'bulletList':
      return kids.map((k) => `• ${reportDocToText(k, mapper)}`).join('\n')
    case 'orderedList': {
      const start = typeof node.attrs?.start === 'number' ? node.attrs.start : 1
      return kids.map((k, i) => `${start + i}. ${reportDocToText(k, mapper)}`).join('\n')
    }
    default:
      return mapper(node.type)
  }
}

export function reportDocToLabelText(doc: ReportDocument | null | undefined): string {
  return reportDocToText(doc, (k) => `{${REPORT_VARIABLE_LABELS[k] ?? k}}`)
}

export function reportDocVariableKeys(doc: ReportDocument | null | undefined): string[] {
  const out: string[] = []
  const walk = (n: ReportDocument) => {
    if (isReportVariable(n.type) && !out.includes(n.type)) out.push(n.type)
    for (const k of n.content ?? []) walk(k)
  }
  if (doc) walk(doc)
  return out
}

export function fillReportVariables(doc: ReportDocument, valueOf: (key: string) => string): ReportDocument {
  if (isReportVariable(doc.type)) {
    const text: ReportDocument = { type: 'text', text: valueOf(doc.type) }
    if (doc.marks?.length) text.marks = doc.marks
    return text
  }
  if (!doc.content) return { ...doc }
  return { ...doc, content: doc.content.map((k) => fillReportVariables(k, valueOf)) }
}

/** UTF-16 units of the trimmed plain text (a variable counts as its key plus two). */
export function reportDocLength(doc: ReportDocument | null | undefined): number {
  return reportDocToText(doc).trim().length
}

/** The look of rendered documents. */
export const reportDocClass =
  '[&_h1]:text-xl [&_h1]:font-semibold [&_h2]:text-sm [&_h2]:font-semibold [&_h3]:font-medium ' +
  '[&_hr]:my-3 [&_hr]:border-border [&_ol]:list-decimal [&_ol]:pl-6 [&_ul]:list-disc [&_ul]:pl-6 ' +
  '[&_p]:min-h-[1lh] [&_strong]:font-semibold'
