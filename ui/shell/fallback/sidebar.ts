// Stand-in for the kit's sidebar pieces until the kit offers them.
import { computed, defineComponent, h, reactive, ref, watch, type PropType } from 'vue'
import { Primitive } from 'reka-ui'
import { ChevronDown } from 'lucide-vue-next'
import { cn } from '@/kit'

const KEY = '__sidebar_collapsed_state'

function readState() {
  try {
    const raw = JSON.parse(localStorage.getItem(KEY) ?? 'null')
    return { leading: raw?.leading === true, trailing: raw?.trailing === true }
  } catch {
    return { leading: false, trailing: false }
  }
}

let shared: { collapsed: { leading: boolean; trailing: boolean }; toggleSidebar: (side: 'leading' | 'trailing') => void } | null = null

export function useSidebar() {
  if (!shared) {
    const collapsed = reactive(readState())
    watch(collapsed, () => {
      try {
        localStorage.setItem(KEY, JSON.stringify({ leading: collapsed.leading, trailing: collapsed.trailing }))
      } catch {
        // storage unavailable
      }
    })
    shared = { collapsed, toggleSidebar: (side) => void (collapsed[side] = !collapsed[side]) }
  }
  return shared
}

export const SidebarLayout = defineComponent({
  name: 'SidebarLayout',
  setup(_, { slots }) {
    const { collapsed } = useSidebar()
    return () =>
      h(
        'div',
        {
          class: 'relative flex w-full flex-1 transition-[padding] duration-200',
          style: { paddingLeft: slots.leading ? (collapsed.leading ? '3.5rem' : '14rem') : undefined },
        },
        [
          slots.leading ? h('div', { 'data-slot': 'leading' }, slots.leading()) : null,
          h('main', { class: 'min-w-0 flex-1' }, slots.default?.()),
        ],
      )
  },
})

export const SidebarPanel = defineComponent({
  name: 'SidebarPanel',
  props: { modelValue: Boolean, collapsible: { type: String, default: 'icon' }, class: { type: null, default: undefined } },
  setup(props, { slots }) {
    const hover = ref(false)
    const wide = computed(() => !props.modelValue || hover.value)
    return () =>
      h(
        'aside',
        {
          class: cn(
            'group/sidebar fixed left-0 z-30 overflow-hidden border-r bg-sidebar p-2 text-sidebar-foreground transition-[width] duration-300',
            props.modelValue && hover.value ? 'shadow-lg' : '',
            props.class as string,
          ),
          style: { width: wide.value ? '14rem' : '3.5rem' },
          'data-state': props.modelValue ? 'collapsed' : 'expanded',
          'data-collapsible': props.collapsible,
          'data-wide': wide.value ? 'true' : 'false',
          onMouseenter: () => (hover.value = true),
          onMouseleave: () => (hover.value = false),
        },
        slots.default?.(),
      )
  },
})

export const SidebarGroup = defineComponent({
  name: 'SidebarGroup',
  props: { title: String },
  setup(props, { slots }) {
    return () =>
      h('section', { class: 'flex flex-col gap-1 py-1' }, [
        props.title || slots.title
          ? h('div', { class: 'px-3 text-xs text-muted-foreground group-data-[wide=false]/sidebar:hidden' }, slots.title?.() ?? props.title)
          : null,
        slots.default?.(),
      ])
  },
})

const itemClass =
  'flex h-9 w-full items-center gap-3 rounded-md px-3 text-sm text-sidebar-foreground outline-none hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-sidebar-ring data-[active=true]:bg-sidebar-active data-[active=true]:text-sidebar-active-foreground data-[disabled=true]:pointer-events-none data-[disabled=true]:opacity-50 [&_[data-slot=sidebar-item-label]]:transition-opacity group-data-[wide=false]/sidebar:[&_[data-slot=sidebar-item-label]]:opacity-0'

export const SidebarItem = defineComponent({
  name: 'SidebarItem',
  inheritAttrs: false,
  props: {
    as: { type: [String, Object] as PropType<string | object>, default: 'button' },
    asChild: Boolean,
    active: Boolean,
    disabled: Boolean,
    level: { type: Number, default: 0 },
  },
  setup(props, { slots, attrs }) {
    const indent = ['', 'pl-6', 'pl-9', 'pl-12']
    return () =>
      h(
        Primitive,
        {
          ...attrs,
          as: props.as as string,
          asChild: props.asChild,
          type: !props.asChild && props.as === 'button' ? 'button' : undefined,
          disabled: !props.asChild && props.as === 'button' ? props.disabled : undefined,
          'data-slot': 'sidebar-item',
          'data-active': props.active ? 'true' : undefined,
          'aria-current': props.active ? 'page' : undefined,
          'data-disabled': props.disabled ? 'true' : undefined,
          class: cn(itemClass, indent[props.level] ?? '', attrs.class as string),
        },
        props.asChild
          ? slots.default
          : () => [
              slots.icon ? h('span', { 'data-slot': 'sidebar-item-icon', class: 'flex size-5 shrink-0 items-center justify-center' }, slots.icon()) : null,
              h('span', { 'data-slot': 'sidebar-item-label', class: 'min-w-0 flex-1 truncate text-left' }, slots.default?.()),
              slots.suffix?.(),
            ],
      )
  },
})

export const SidebarCollapsible = defineComponent({
  name: 'SidebarCollapsible',
  props: { modelValue: Boolean },
  emits: ['update:modelValue'],
  setup(props, { slots, emit }) {
    return () =>
      h('div', { 'data-slot': 'sidebar-collapsible', 'data-state': props.modelValue ? 'open' : 'closed' }, [
        h(
          'button',
          {
            type: 'button',
            class: cn(itemClass, 'justify-between'),
            'aria-expanded': props.modelValue,
            onClick: () => emit('update:modelValue', !props.modelValue),
          },
          [
            h('span', { class: 'flex min-w-0 items-center gap-3' }, slots.trigger?.()),
            h(ChevronDown, {
              class: cn('size-4 shrink-0 transition-transform group-data-[wide=false]/sidebar:hidden', props.modelValue ? '' : '-rotate-90'),
            }),
          ],
        ),
        props.modelValue
          ? h('div', { class: 'ml-5 flex flex-col gap-1 border-l pl-1 group-data-[wide=false]/sidebar:hidden' }, slots.default?.())
          : null,
      ])
  },
})

export const SidebarSeparator = defineComponent({
  name: 'SidebarSeparator',
  setup: () => () => h('div', { role: 'separator', class: 'my-1 h-px bg-sidebar-border' }),
})
