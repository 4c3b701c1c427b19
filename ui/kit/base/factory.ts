import { defineComponent, type Component, type PropType, h as vueH, type VNode } from 'vue'
import { Primitive } from 'reka-ui'
import { cn } from '../lib/utils'

// Render helper typed loosely: attributes are forwarded to typed headless components.
const h = vueH as (...args: any[]) => VNode

type ClassProp = PropType<any>

const SELF_CLOSING = new Set(['area', 'img', 'input'])

/**
 * What `Primitive` renders, without its component instance when the target is a plain element:
 * a page of a hundred table rows carries several buttons and badges per row, and each used to be
 * two components deep.
 */
export function renderPrimitive(as: string | Component, asChild: boolean, attrs: Record<string, unknown>, slots: Record<string, any>) {
  if (!asChild && typeof as === 'string' && as !== 'template')
    return SELF_CLOSING.has(as) ? h(as, attrs) : h(as, attrs, { default: slots.default })
  return h(Primitive, { ...attrs, as, asChild }, slots)
}

/** A plain element control: `data-slot` mark, base classes, `as`/`asChild`, class merged last. */
export function slotElement(name: string, tag: string, slot: string, base = '', extra: Record<string, unknown> = {}) {
  return defineComponent({
    name,
    inheritAttrs: false,
    props: {
      as: { type: [String, Object] as PropType<string | Component>, default: tag },
      asChild: { type: Boolean, default: false },
      class: { type: null as unknown as ClassProp, default: undefined },
    },
    setup(props, { attrs, slots }) {
      return () =>
        renderPrimitive(props.as, props.asChild, { ...extra, ...attrs, 'data-slot': slot, class: cn(base, props.class as string) }, slots)
    },
  })
}

/** A headless primitive with a `data-slot` mark and base classes; all other attributes go to it. */
export function wrapPrimitive(name: string, comp: Component, slot: string, base = '', defaults: Record<string, unknown> = {}) {
  return defineComponent({
    name,
    inheritAttrs: false,
    props: { class: { type: null as unknown as ClassProp, default: undefined } },
    setup(props, { attrs, slots }) {
      return () => h(comp, { ...defaults, ...attrs, 'data-slot': slot, class: cn(base, props.class as string) }, slots)
    },
  })
}

/** A root without an element of its own (dialog roots etc.): everything is passed through. */
export function passRoot(name: string, comp: Component, defaults: Record<string, unknown> = {}) {
  return defineComponent({
    name,
    inheritAttrs: false,
    setup(_, { attrs, slots }) {
      return () => h(comp, { ...defaults, ...attrs }, slots)
    },
  })
}
