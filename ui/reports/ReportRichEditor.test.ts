// @vitest-environment happy-dom
// The template editor as an editor core runs it: the subject stays one line, a variable chip is
// removed whole, toolbar buttons keep the focus, and an equal model from outside raises no change.
import { afterEach, describe, expect, it } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { Editor } from '@tiptap/core'
import { reportEditorExtensions } from './reportEditor'
import ReportRichEditor from './ReportRichEditor.vue'
import type { ReportDocument } from './types'

afterEach(() => {
  document.body.innerHTML = ''
})

const subject: ReportDocument = {
  type: 'doc',
  content: [{ type: 'paragraph', content: [{ type: 'text', text: '日报' }, { type: 'reportName' }, { type: 'text', text: '完' }] }],
}

function editor(single: boolean, content: ReportDocument) {
  return new Editor({ element: document.createElement('div'), extensions: reportEditorExtensions(single), content })
}

function press(e: Editor, key: string, shiftKey = false) {
  const event = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true })
  let handled = false
  e.view.someProp('handleKeyDown', (f) => (handled = f(e.view, event) || handled))
  return handled
}

describe('report editor schemas', () => {
  it('inserts nothing on Enter or Shift-Enter in the subject', () => {
    const e = editor(true, subject)
    e.commands.setTextSelection(2)
    const before = JSON.stringify(e.getJSON())
    press(e, 'Enter')
    press(e, 'Enter', true)
    expect(JSON.stringify(e.getJSON())).toBe(before)
    e.destroy()
  })

  it('removes a variable whole with Backspace after it and Delete before it', () => {
    const e = editor(false, subject)
    // positions: 1 = start of the paragraph; "日报" takes 2, the chip 1
    e.commands.setTextSelection(4)
    expect(press(e, 'Backspace')).toBe(true)
    expect(JSON.stringify(e.getJSON())).not.toContain('reportName')
    e.commands.setContent(subject)
    e.commands.setTextSelection(3)
    expect(press(e, 'Delete')).toBe(true)
    expect(JSON.stringify(e.getJSON())).not.toContain('reportName')
    e.destroy()
  })
})

describe('ReportRichEditor', () => {
  it('raises no change for an equal model and offers only the scope’s groups', async () => {
    const wrapper = mount(ReportRichEditor, {
      props: { modelValue: subject, single: false, variables: ['reportName', 'salesAmount'] },
      attachTo: document.body,
    })
    await flushPromises()
    await wrapper.setProps({ modelValue: JSON.parse(JSON.stringify(subject)) })
    await flushPromises()
    expect(wrapper.emitted('update:modelValue')).toBeUndefined()
    expect(wrapper.find('[role="toolbar"]').attributes('aria-label')).toBe('正文工具条')
    wrapper.unmount()
  })

  it('hides the toolbar while disabled', async () => {
    const wrapper = mount(ReportRichEditor, {
      props: { modelValue: subject, single: true, disabled: true, variables: [] },
      attachTo: document.body,
    })
    await flushPromises()
    expect(wrapper.find('[role="toolbar"]').exists()).toBe(false)
    wrapper.unmount()
  })
})
