import { defineComponent, h as vueH, type PropType, type VNode } from 'vue'
import { AvatarFallback as RekaAvatarFallback, AvatarImage as RekaAvatarImage, AvatarRoot } from 'reka-ui'
import { cn } from '../lib/utils'

const h = vueH as (...args: any[]) => VNode
const classProp = { type: null as unknown as PropType<any>, default: undefined }
const sizes = { sm: 'size-6 text-xs', default: 'size-8 text-sm', lg: 'size-10 text-base' }

export const Avatar = defineComponent({
  name: 'Avatar',
  inheritAttrs: false,
  props: { size: { type: String as PropType<'sm' | 'default' | 'lg'>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        AvatarRoot,
        {
          ...attrs,
          'data-slot': 'avatar',
          'data-size': props.size,
          class: cn(
            'relative flex shrink-0 overflow-hidden rounded-full after:absolute after:inset-0 after:rounded-full after:border after:border-black/10 after:mix-blend-darken',
            sizes[props.size],
            props.class,
          ),
        },
        slots,
      )
  },
})
export const AvatarImage = defineComponent({
  name: 'AvatarImage',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(RekaAvatarImage, { ...attrs, 'data-slot': 'avatar-image', class: cn('aspect-square size-full object-cover', props.class) })
  },
})
export const AvatarFallback = defineComponent({
  name: 'AvatarFallback',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaAvatarFallback,
        {
          ...attrs,
          'data-slot': 'avatar-fallback',
          class: cn('flex size-full items-center justify-center rounded-full bg-muted text-muted-foreground', props.class),
        },
        slots,
      )
  },
})
