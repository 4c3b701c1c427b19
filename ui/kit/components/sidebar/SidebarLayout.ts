import { computed, defineComponent, h, provide, reactive } from 'vue'
import { sidebarPadding } from '../../logic/sidebar'
import { sidebarLayoutKey, sidebarSideKey, type SidebarLayoutContext, type SidebarSide } from './context'

const SideScope = defineComponent({
  name: 'SidebarSideScope',
  props: { side: { type: String as () => SidebarSide, required: true } },
  setup(props, { slots }) {
    provide(sidebarSideKey, props.side)
    return () => h('div', { 'data-slot': props.side }, slots.default?.())
  },
})

export default defineComponent({
  name: 'SidebarLayout',
  setup(_, { slots }) {
    const ctx: SidebarLayoutContext = reactive({ panels: { leading: null, trailing: null } })
    provide(sidebarLayoutKey, ctx)
    const style = computed(() => {
      const l = ctx.panels.leading
      const t = ctx.panels.trailing
      return {
        paddingLeft: sidebarPadding(!!l, !!l?.collapsed, l?.collapsible ?? 'icon'),
        paddingRight: sidebarPadding(!!t, !!t?.collapsed, t?.collapsible ?? 'icon'),
      }
    })
    return () =>
      h(
        'div',
        { 'data-slot': 'sidebar-layout', class: 'relative size-full transition-[padding] duration-200 ease-linear', style: style.value },
        [
          slots.leading ? h(SideScope, { side: 'leading' }, slots.leading) : null,
          slots.trailing ? h(SideScope, { side: 'trailing' }, slots.trailing) : null,
          h('main', { class: 'size-full min-w-0' }, slots.default?.()),
        ],
      )
  },
})
