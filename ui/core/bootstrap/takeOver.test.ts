// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { createSSRApp, h, reactive, vModelCheckbox, vModelText, withDirectives } from 'vue'
import { keepEarlyInput } from './takeOver'

// The markup as the build renders it, and the component that takes it over.
const MARKUP = '<form><input id="name"><input id="secret" type="password" readonly><input id="keep" type="checkbox"></form>'

function takeOver(before: (root: HTMLElement) => void) {
  document.body.innerHTML = `<div id="app">${MARKUP}</div>`
  const root = document.getElementById('app')!
  const model = reactive({ name: 'remembered', secret: '', keep: false, focused: '' })
  const form = root.querySelector('form')
  before(root)
  const handOver = keepEarlyInput(root)
  createSSRApp({
    render: () =>
      h('form', [
        withDirectives(
          h('input', { id: 'name', 'onUpdate:modelValue': (v: string) => (model.name = v), onFocus: () => (model.focused = 'name') }),
          [[vModelText, model.name]],
        ),
        withDirectives(
          h('input', {
            id: 'secret',
            type: 'password',
            readonly: true,
            'onUpdate:modelValue': (v: string) => (model.secret = v),
            onFocus: () => (model.focused = 'secret'),
          }),
          [[vModelText, model.secret]],
        ),
        withDirectives(h('input', { id: 'keep', type: 'checkbox', 'onUpdate:modelValue': (v: boolean) => (model.keep = v) }), [
          [vModelCheckbox, model.keep],
        ]),
      ]),
  }).mount(root)
  handOver()
  return { root, model, kept: root.querySelector('form') === form }
}

describe('takeover of the sign-in markup', () => {
  it('keeps what the user typed and checked before the app ran, and the focused field reacts', () => {
    const { root, model, kept } = takeOver((root) => {
      root.querySelector<HTMLInputElement>('#name')!.value = 'typed early'
      root.querySelector<HTMLInputElement>('#keep')!.checked = true
      root.querySelector<HTMLInputElement>('#secret')!.focus()
    })
    expect(kept).toBe(true)
    expect(model).toMatchObject({ name: 'typed early', keep: true, focused: 'secret' })
    expect(root.querySelector<HTMLInputElement>('#name')!.value).toBe('typed early')
  })

  it('leaves the model alone when nothing was touched', () => {
    const { root, model } = takeOver(() => {})
    expect(model).toMatchObject({ name: 'remembered', keep: false, focused: '' })
    expect(root.querySelector<HTMLInputElement>('#name')!.value).toBe('remembered')
  })
})
