import { defineComponent, h, isVNode, type Component, type PropType } from 'vue'

/** Renders what a render function returned: a vnode, a component, or plain text (never HTML). */
export default defineComponent({
  name: 'RenderContent',
  props: { content: { type: null as unknown as PropType<any>, default: undefined } },
  setup(props) {
    return () => {
      const c = props.content
      if (c === null || c === undefined || c === false) return null
      if (isVNode(c) || Array.isArray(c)) return c as any
      if (typeof c === 'object' || typeof c === 'function') return h(c as Component)
      return String(c)
    }
  },
})
