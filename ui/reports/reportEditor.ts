// The editor's schemas: a one-line subject (one paragraph, Enter does nothing) or a multi-line
// body, each with one inline, atomic node type per report variable, shown as a chip.
import { Extension, Node, mergeAttributes, type AnyExtension } from '@tiptap/core'
import Bold from '@tiptap/extension-bold'
import BulletList from '@tiptap/extension-bullet-list'
import Document from '@tiptap/extension-document'
import HardBreak from '@tiptap/extension-hard-break'
import Heading from '@tiptap/extension-heading'
import HorizontalRule from '@tiptap/extension-horizontal-rule'
import ListItem from '@tiptap/extension-list-item'
import OrderedList from '@tiptap/extension-ordered-list'
import Paragraph from '@tiptap/extension-paragraph'
import Text from '@tiptap/extension-text'
import { UndoRedo } from '@tiptap/extensions'
import { REPORT_VARIABLE_KEYS, REPORT_VARIABLE_LABELS } from './reportVariables'

const chipClass = 'mx-0.5 rounded bg-primary/10 px-1 py-0.5 text-xs text-primary'

/** The node type of one variable: inline, atomic, selectable; removed whole by Backspace or Delete. */
export function variableNode(key: string) {
  return Node.create({
    name: key,
    group: 'inline',
    inline: true,
    atom: true,
    selectable: true,
    parseHTML: () => [{ tag: `span[data-variable="${key}"]` }],
    renderHTML: ({ HTMLAttributes }) => [
      'span',
      mergeAttributes(HTMLAttributes, { 'data-variable': key, class: chipClass }),
      REPORT_VARIABLE_LABELS[key] ?? key,
    ],
    renderText: () => `{${key}}`,
    addKeyboardShortcuts() {
      return {
        Backspace: () => {
          const { selection } = this.editor.state
          if (!selection.empty) return false
          const before = selection.$from.nodeBefore
          if (before?.type.name !== key) return false
          return this.editor.commands.deleteRange({ from: selection.from - before.nodeSize, to: selection.from })
        },
        Delete: () => {
          const { selection } = this.editor.state
          if (!selection.empty) return false
          const after = selection.$from.nodeAfter
          if (after?.type.name !== key) return false
          return this.editor.commands.deleteRange({ from: selection.from, to: selection.from + after.nodeSize })
        },
      }
    },
  })
}

/** Under it, Enter and Shift-Enter do nothing (the subject stays one line). */
export const SingleLine = Extension.create({
  name: 'singleLine',
  priority: 1000,
  addKeyboardShortcuts() {
    return { Enter: () => true, 'Shift-Enter': () => true, 'Mod-Enter': () => true }
  },
})

export function reportEditorExtensions(single: boolean): AnyExtension[] {
  const variables = REPORT_VARIABLE_KEYS.map(variableNode)
  if (single) return [Document.extend({ content: 'paragraph' }), Paragraph, Text, SingleLine, UndoRedo, ...variables]
  return [
    Document,
    Paragraph,
    Text,
    Bold,
    Heading.configure({ levels: [1, 2, 3] }),
    HardBreak,
    HorizontalRule,
    BulletList,
    OrderedList,
    ListItem,
    UndoRedo,
    ...variables,
  ]
}
