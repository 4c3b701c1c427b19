import { computed, defineComponent, h, mergeProps, type Component, type PropType, type VNode } from 'vue'
import { cn } from '../../lib/utils'
import { singleChild } from '../../logic/sidebar'
import { usePanelFold } from './context'

const indent = ['', 'pl-6', 'pl-9', 'pl-12']

export default defineComponent({
  name: 'SidebarItem',
  inheritAttrs: false,
  props: {
    as: { type: [String, Object] as PropType<string | Component>, default: 'button' },
    asChild: { type: Boolean, default: false },
    active: { type: Boolean, default: false },
    disabled: { type: Boolean, default: false },
    level: { type: Number, default: 0 },
    class: { type: null as unknown as PropType<any>, default: undefined },
  },
  setup(props, { attrs, slots }) {
    const panel = usePanelFold()
    const folded = computed(() => !!panel?.folded.value)
    const classes = computed(() =>
      cn(
        'flex h-9 w-full min-w-0 items-center gap-3 overflow-hidden rounded-md px-3 text-left text-sm text-sidebar-foreground outline-none transition-[background-color,padding] hover:bg-sidebar-accent hover:text-sidebar-accent-foreground focus-visible:ring-2 focus-visible:ring-sidebar-ring',
        props.active &&
          'bg-sidebar-active font-medium text-sidebar-active-foreground hover:bg-sidebar-active hover:text-sidebar-active-foreground',
        props.disabled && 'pointer-events-none opacity-50',
        !folded.value && indent[Math.max(0, Math.min(3, Math.trunc(props.level)))],
        props.class,
      ),
    )
    const content = (inner: () => unknown) => [
      slots.icon
        ? h(
            'span',
            { 'data-slot': 'sidebar-item-icon', class: 'flex size-5 shrink-0 items-center justify-center [&_svg]:size-[1.125rem]' },
            slots.icon(),
          )
        : null,
      h(
        'span',
        {
          'data-slot': 'sidebar-item-label',
          class: cn('min-w-0 flex-1 truncate transition-opacity duration-200', folded.value && 'opacity-0'),
        },
        inner() as VNode[],
      ),
      slots.suffix
        ? h(
            'span',
            { class: cn('ml-auto flex shrink-0 items-center transition-opacity duration-200', folded.value && 'opacity-0') },
            slots.suffix(),
          )
        : null,
    ]
    return () => {
      const own = {
        'data-slot': 'sidebar-item',
        'data-active': props.active || undefined,
        'aria-current': props.active ? 'page' : undefined,
        'aria-disabled': props.disabled || undefined,
        class: classes.value,
      }
      if (props.asChild) {
        const child = singleChild(slots.default?.())
        const merged = mergeProps(child.props ?? {}, attrs, own)
        const isComponent = typeof child.type === 'object' || typeof child.type === 'function'
        if (isComponent) {
          const childSlots = (child.children ?? {}) as Record<string, (...a: unknown[]) => unknown>
          return h(child.type as Component, merged, {
            ...childSlots,
            default: (...a: unknown[]) => content(() => childSlots.default?.(...a)),
          })
        }
        return h(
          child.type as string,
          merged,
          content(() => child.children),
        )
      }
      const isButton = props.as === 'button'
      return h(
        props.as as string,
        { ...(isButton ? { type: 'button', disabled: props.disabled } : {}), ...attrs, ...own },
        content(() => slots.default?.()),
      )
    }
  },
})
