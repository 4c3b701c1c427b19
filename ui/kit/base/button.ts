import { defineComponent, inject, provide, type Component, type InjectionKey, type PropType, type Ref, h as vueH, type VNode } from 'vue'
import { renderPrimitive } from './factory'
import { cva, type VariantProps } from 'class-variance-authority'
import { cn } from '../lib/utils'

// Render helper typed loosely: attributes are forwarded to typed headless components.
const h = vueH as (...args: any[]) => VNode

export const buttonVariants = cva(
  "inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-md text-sm font-medium transition-all outline-none select-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50 aria-invalid:border-destructive aria-invalid:ring-destructive/20 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
  {
    variants: {
      variant: {
        default: 'bg-primary text-primary-foreground hover:bg-primary/90',
        outline: 'border bg-background shadow-xs hover:bg-accent hover:text-accent-foreground',
        secondary: 'bg-secondary text-secondary-foreground hover:bg-secondary/80',
        ghost: 'hover:bg-accent hover:text-accent-foreground',
        destructive: 'bg-destructive text-white hover:bg-destructive/90 focus-visible:ring-destructive/20',
        link: 'text-primary underline-offset-4 hover:underline',
      },
      size: {
        default: 'h-8 px-3 has-[>svg]:px-2.5',
        xs: "h-6 gap-1 rounded-sm px-2 text-xs in-data-[slot=button-group]:rounded-sm has-[>svg]:px-1.5 [&_svg:not([class*='size-'])]:size-3",
        sm: "h-7 gap-1.5 px-2.5 in-data-[slot=button-group]:rounded-md has-[>svg]:px-2 [&_svg:not([class*='size-'])]:size-3.5",
        lg: 'h-9 px-4 has-[>svg]:px-3',
        icon: 'size-8',
        'icon-xs': "size-6 rounded-sm in-data-[slot=button-group]:rounded-sm [&_svg:not([class*='size-'])]:size-3",
        'icon-sm': "size-7 in-data-[slot=button-group]:rounded-md [&_svg:not([class*='size-'])]:size-3.5",
        'icon-lg': 'size-9',
      },
    },
    defaultVariants: { variant: 'default', size: 'default' },
  },
)

export type ButtonVariants = VariantProps<typeof buttonVariants>
export type ButtonVariant = NonNullable<ButtonVariants['variant']>
export type ButtonSize = NonNullable<ButtonVariants['size']>

export const Button = defineComponent({
  name: 'Button',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<ButtonVariant>, default: 'default' },
    size: { type: String as PropType<ButtonSize>, default: 'default' },
    as: { type: [String, Object] as PropType<string | Component>, default: 'button' },
    asChild: { type: Boolean, default: false },
    class: { type: null as unknown as PropType<any>, default: undefined },
  },
  setup(props, { attrs, slots }) {
    return () =>
      renderPrimitive(
        props.as,
        props.asChild,
        {
          ...(props.as === 'button' && !props.asChild && attrs.type === undefined ? { type: 'button' } : {}),
          ...attrs,
          'data-slot': 'button',
          'data-variant': props.variant,
          'data-size': props.size,
          class: cn(buttonVariants({ variant: props.variant, size: props.size }), props.class as string),
        },
        slots,
      )
  },
})

export const badgeVariants = cva(
  'inline-flex w-fit shrink-0 items-center justify-center gap-1 overflow-hidden whitespace-nowrap rounded-md border px-2 py-0.5 text-xs font-medium transition-[color,box-shadow] [&>svg]:pointer-events-none [&>svg]:size-3',
  {
    variants: {
      variant: {
        default: 'border-transparent bg-primary text-primary-foreground',
        secondary: 'border-transparent bg-secondary text-secondary-foreground',
        destructive: 'border-transparent bg-destructive text-white',
        outline: 'text-foreground',
        ghost: 'border-transparent text-foreground hover:bg-accent',
        link: 'border-transparent text-primary underline-offset-4 hover:underline',
      },
    },
    defaultVariants: { variant: 'default' },
  },
)
export type BadgeVariant = NonNullable<VariantProps<typeof badgeVariants>['variant']>

export const Badge = defineComponent({
  name: 'Badge',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<BadgeVariant>, default: 'default' },
    as: { type: [String, Object] as PropType<string | Component>, default: 'span' },
    asChild: { type: Boolean, default: false },
    class: { type: null as unknown as PropType<any>, default: undefined },
  },
  setup(props, { attrs, slots }) {
    return () =>
      renderPrimitive(
        props.as,
        props.asChild,
        {
          ...attrs,
          'data-slot': 'badge',
          'data-variant': props.variant,
          class: cn(badgeVariants({ variant: props.variant }), props.class as string),
        },
        slots,
      )
  },
})

export const buttonGroupVariants = cva(
  'flex w-fit items-stretch has-[>[data-slot=button-group]]:gap-2 [&>*]:focus-visible:relative [&>*]:focus-visible:z-10',
  {
    variants: {
      orientation: {
        horizontal: '[&>*:not(:first-child)]:rounded-l-none [&>*:not(:first-child)]:border-l-0 [&>*:not(:last-child)]:rounded-r-none',
        vertical:
          'flex-col [&>*:not(:first-child)]:rounded-t-none [&>*:not(:first-child)]:border-t-0 [&>*:not(:last-child)]:rounded-b-none',
      },
    },
    defaultVariants: { orientation: 'horizontal' },
  },
)

export const ButtonGroup = defineComponent({
  name: 'ButtonGroup',
  inheritAttrs: false,
  props: {
    orientation: { type: String as PropType<'horizontal' | 'vertical'>, default: 'horizontal' },
    class: { type: null as unknown as PropType<any>, default: undefined },
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        'div',
        {
          role: 'group',
          ...attrs,
          'data-slot': 'button-group',
          'data-orientation': props.orientation,
          class: cn(buttonGroupVariants({ orientation: props.orientation }), props.class as string),
        },
        slots.default?.(),
      )
  },
})

/** Variant context handed from a group to its items (toggle groups). */
export interface ToggleGroupContext {
  variant: Ref<string>
  size: Ref<string>
  spacing: Ref<number>
}
export const toggleGroupKey: InjectionKey<ToggleGroupContext> = Symbol('toggleGroup')

export function useToggleGroupContext() {
  return inject(toggleGroupKey, null)
}
export function provideToggleGroupContext(ctx: ToggleGroupContext) {
  provide(toggleGroupKey, ctx)
  return ctx
}
