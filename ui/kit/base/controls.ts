import { computed, defineComponent, inject, provide, ref, type PropType, type InjectionKey, type Ref, h as vueH, type VNode } from 'vue'
import {
  CheckboxIndicator,
  CheckboxRoot,
  CollapsibleContent as RekaCollapsibleContent,
  CollapsibleRoot,
  CollapsibleTrigger as RekaCollapsibleTrigger,
  Label as RekaLabel,
  NumberFieldDecrement as RekaNumberFieldDecrement,
  NumberFieldIncrement as RekaNumberFieldIncrement,
  NumberFieldInput as RekaNumberFieldInput,
  NumberFieldRoot,
  ProgressIndicator,
  ProgressRoot,
  RadioGroupIndicator,
  RadioGroupItem as RekaRadioGroupItem,
  RadioGroupRoot,
  ScrollAreaCorner,
  ScrollAreaRoot,
  ScrollAreaScrollbar,
  ScrollAreaThumb,
  ScrollAreaViewport,
  Separator as RekaSeparator,
  SwitchRoot,
  SwitchThumb,
  TabsContent as RekaTabsContent,
  TabsList as RekaTabsList,
  TabsRoot,
  TabsTrigger as RekaTabsTrigger,
  ToggleGroupItem as RekaToggleGroupItem,
  ToggleGroupRoot,
} from 'reka-ui'
import { cva } from 'class-variance-authority'
import { CheckIcon, Loader2Icon, MinusIcon, PlusIcon } from 'lucide-vue-next'
import { cn } from '../lib/utils'
import { slotElement, wrapPrimitive } from './factory'
import { provideToggleGroupContext, useToggleGroupContext } from './button'

// Render helper typed loosely: attributes are forwarded to typed headless components.
const h = vueH as (...args: any[]) => VNode

const classProp = { type: null as unknown as PropType<any>, default: undefined }
const fieldBase =
  'w-full min-w-0 rounded-md border border-input bg-transparent px-3 py-1 text-sm shadow-xs transition-[color,box-shadow] outline-none placeholder:text-muted-foreground selection:bg-primary selection:text-primary-foreground disabled:pointer-events-none disabled:cursor-not-allowed disabled:opacity-50 focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 aria-invalid:border-destructive aria-invalid:ring-destructive/20'

export const Input = defineComponent({
  name: 'Input',
  inheritAttrs: false,
  props: {
    modelValue: { type: [String, Number] as PropType<string | number | null>, default: undefined },
    defaultValue: { type: [String, Number], default: undefined },
    class: classProp,
  },
  emits: ['update:modelValue'],
  setup(props, { attrs, emit }) {
    const local = ref(props.defaultValue ?? '')
    const value = computed(() => (props.modelValue !== undefined ? (props.modelValue ?? '') : local.value))
    return () =>
      h('input', {
        ...attrs,
        'data-slot': (attrs['data-slot'] as string) ?? 'input',
        value: value.value,
        class: cn(
          'h-8 file:inline-flex file:h-7 file:border-0 file:bg-transparent file:text-sm file:font-medium',
          fieldBase,
          props.class as string,
        ),
        onInput: (e: Event) => {
          const v = (e.target as HTMLInputElement).value
          local.value = v
          emit('update:modelValue', v)
        },
      })
  },
})

export const Textarea = defineComponent({
  name: 'Textarea',
  inheritAttrs: false,
  props: {
    modelValue: { type: String as PropType<string | null>, default: undefined },
    defaultValue: { type: String, default: undefined },
    class: classProp,
  },
  emits: ['update:modelValue'],
  setup(props, { attrs, emit }) {
    const local = ref(props.defaultValue ?? '')
    return () =>
      h('textarea', {
        ...attrs,
        'data-slot': (attrs['data-slot'] as string) ?? 'textarea',
        value: props.modelValue !== undefined ? (props.modelValue ?? '') : local.value,
        class: cn('flex min-h-16 field-sizing-content py-2', fieldBase, props.class as string),
        onInput: (e: Event) => {
          const v = (e.target as HTMLTextAreaElement).value
          local.value = v
          emit('update:modelValue', v)
        },
      })
  },
})

export const Label = wrapPrimitive(
  'Label',
  RekaLabel,
  'label',
  'flex items-center gap-2 text-sm leading-none font-medium select-none group-data-[disabled=true]:pointer-events-none group-data-[disabled=true]:opacity-50 peer-disabled:cursor-not-allowed peer-disabled:opacity-50',
)

export const Separator = defineComponent({
  name: 'Separator',
  inheritAttrs: false,
  props: {
    orientation: { type: String as PropType<'horizontal' | 'vertical'>, default: 'horizontal' },
    decorative: { type: Boolean, default: true },
    class: classProp,
  },
  setup(props, { attrs }) {
    return () =>
      h(RekaSeparator, {
        ...attrs,
        orientation: props.orientation,
        decorative: props.decorative,
        'data-slot': 'separator',
        class: cn(
          'shrink-0 bg-border data-[orientation=horizontal]:h-px data-[orientation=horizontal]:w-full data-[orientation=vertical]:h-full data-[orientation=vertical]:w-px',
          props.class as string,
        ),
      })
  },
})

export const Kbd = slotElement(
  'Kbd',
  'kbd',
  'kbd',
  "pointer-events-none inline-flex h-5 w-fit min-w-5 items-center justify-center gap-1 rounded-sm bg-muted px-1 font-sans text-xs font-medium text-muted-foreground select-none [&_svg:not([class*='size-'])]:size-3",
)
export const KbdGroup = slotElement('KbdGroup', 'kbd', 'kbd-group', 'inline-flex items-center gap-1')

export const Card = defineComponent({
  name: 'Card',
  inheritAttrs: false,
  props: { size: { type: String as PropType<'default' | 'sm'>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        'div',
        {
          ...attrs,
          'data-slot': 'card',
          'data-size': props.size,
          class: cn(
            'flex flex-col gap-4 rounded-xl bg-card text-card-foreground ring-1 ring-border shadow-xs',
            props.size === 'sm' ? 'gap-3 py-3' : 'py-4',
            props.class as string,
          ),
        },
        slots.default?.(),
      )
  },
})
export const CardHeader = slotElement(
  'CardHeader',
  'div',
  'card-header',
  'grid auto-rows-min items-start gap-1 px-4 has-data-[slot=card-action]:grid-cols-[1fr_auto]',
)
export const CardTitle = slotElement('CardTitle', 'div', 'card-title', 'text-base leading-snug font-semibold')
export const CardDescription = slotElement('CardDescription', 'div', 'card-description', 'text-sm text-muted-foreground')
export const CardAction = slotElement('CardAction', 'div', 'card-action', 'col-start-2 row-span-2 row-start-1 self-start justify-self-end')
export const CardContent = slotElement('CardContent', 'div', 'card-content', 'px-4')
export const CardFooter = slotElement('CardFooter', 'div', 'card-footer', 'flex items-center px-4')

export const Skeleton = slotElement('Skeleton', 'div', 'skeleton', 'animate-pulse rounded-md bg-accent')

export const Spinner = defineComponent({
  name: 'Spinner',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(Loader2Icon, { role: 'status', 'aria-label': 'Loading', ...attrs, class: cn('size-4 animate-spin', props.class as string) })
  },
})

export const TableSkeleton = defineComponent({
  name: 'TableSkeleton',
  inheritAttrs: false,
  props: { rows: { type: Number, default: 6 }, class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(
        'div',
        { role: 'status', 'aria-label': '正在加载', ...attrs, class: cn('flex flex-col gap-2', props.class as string) },
        Array.from({ length: props.rows }, (_, i) => h(Skeleton, { key: i, class: 'h-8 w-full' })),
      )
  },
})

export const Progress = defineComponent({
  name: 'Progress',
  inheritAttrs: false,
  props: { modelValue: { type: Number as PropType<number | null>, default: 0 }, class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(
        ProgressRoot,
        {
          ...attrs,
          modelValue: props.modelValue,
          'data-slot': 'progress',
          class: cn('relative h-1 w-full overflow-hidden rounded-full bg-primary/20', props.class as string),
        },
        {
          default: () =>
            h(ProgressIndicator, {
              'data-slot': 'progress-indicator',
              class: 'h-full w-full flex-1 bg-primary transition-all',
              style: { transform: `translateX(-${100 - (props.modelValue ?? 0)}%)` },
            }),
        },
      )
  },
})

/* Scroll area */
export const ScrollBar = defineComponent({
  name: 'ScrollBar',
  inheritAttrs: false,
  props: { orientation: { type: String as PropType<'vertical' | 'horizontal'>, default: 'vertical' }, class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(
        ScrollAreaScrollbar,
        {
          ...attrs,
          orientation: props.orientation,
          'data-slot': 'scroll-area-scrollbar',
          class: cn(
            'flex touch-none p-px transition-colors select-none',
            props.orientation === 'vertical'
              ? 'h-full w-2.5 border-l border-l-transparent'
              : 'h-2.5 flex-col border-t border-t-transparent',
            props.class as string,
          ),
        },
        { default: () => h(ScrollAreaThumb, { 'data-slot': 'scroll-area-thumb', class: 'relative flex-1 rounded-full bg-border' }) },
      )
  },
})
export const ScrollArea = defineComponent({
  name: 'ScrollArea',
  inheritAttrs: false,
  props: { class: classProp, viewportClass: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        ScrollAreaRoot,
        { ...attrs, 'data-slot': 'scroll-area', class: cn('relative overflow-hidden', props.class as string) },
        {
          default: () => [
            h(
              ScrollAreaViewport,
              {
                'data-slot': 'scroll-area-viewport',
                class: cn(
                  'size-full rounded-[inherit] outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50',
                  props.viewportClass as string,
                ),
              },
              slots,
            ),
            h(ScrollBar),
            h(ScrollAreaCorner),
          ],
        },
      )
  },
})

/* Alert */
const alertVariants = cva(
  'relative grid w-full grid-cols-[0_1fr] items-start gap-y-0.5 rounded-lg border px-4 py-3 text-sm has-[>svg]:grid-cols-[calc(var(--spacing)*4)_1fr] has-[>svg]:gap-x-3 [&>svg]:size-4 [&>svg]:translate-y-0.5 [&>svg]:text-current',
  {
    variants: {
      variant: {
        default: 'bg-card text-card-foreground',
        destructive: 'bg-card text-destructive *:data-[slot=alert-description]:text-destructive/90',
      },
    },
    defaultVariants: { variant: 'default' },
  },
)
export const Alert = defineComponent({
  name: 'Alert',
  inheritAttrs: false,
  props: { variant: { type: String as PropType<'default' | 'destructive'>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        'div',
        {
          role: 'alert',
          ...attrs,
          'data-slot': 'alert',
          'data-variant': props.variant,
          class: cn(alertVariants({ variant: props.variant }), props.class as string),
        },
        slots.default?.(),
      )
  },
})
export const AlertTitle = slotElement('AlertTitle', 'div', 'alert-title', 'col-start-2 line-clamp-1 min-h-4 font-medium tracking-tight')
export const AlertDescription = slotElement(
  'AlertDescription',
  'div',
  'alert-description',
  'col-start-2 grid justify-items-start gap-1 text-sm text-muted-foreground [&_p]:leading-relaxed',
)
export const AlertAction = slotElement('AlertAction', 'div', 'alert-action', 'col-start-2 mt-2 flex gap-2')

/* Empty state */
export const Empty = slotElement(
  'Empty',
  'div',
  'empty',
  'flex min-w-0 flex-1 flex-col items-center justify-center gap-6 rounded-lg border-dashed p-6 text-center text-balance md:p-12',
)
export const EmptyHeader = slotElement('EmptyHeader', 'div', 'empty-header', 'flex max-w-sm flex-col items-center gap-2 text-center')
export const EmptyMedia = defineComponent({
  name: 'EmptyMedia',
  inheritAttrs: false,
  props: { variant: { type: String as PropType<'default' | 'icon'>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        'div',
        {
          ...attrs,
          'data-slot': 'empty-icon',
          'data-variant': props.variant,
          class: cn(
            'mb-2 flex shrink-0 items-center justify-center [&_svg]:pointer-events-none [&_svg]:shrink-0',
            props.variant === 'icon' &&
              "flex size-8 shrink-0 items-center justify-center rounded-lg bg-muted text-foreground [&_svg:not([class*='size-'])]:size-5",
            props.class as string,
          ),
        },
        slots.default?.(),
      )
  },
})
export const EmptyTitle = slotElement('EmptyTitle', 'div', 'empty-title', 'text-base font-medium tracking-tight')
export const EmptyDescription = slotElement('EmptyDescription', 'p', 'empty-description', 'text-sm/relaxed text-muted-foreground')
export const EmptyContent = slotElement(
  'EmptyContent',
  'div',
  'empty-content',
  'flex w-full max-w-sm min-w-0 flex-col items-center gap-4 text-sm text-balance',
)

/* Table parts */
export const Table = defineComponent({
  name: 'Table',
  inheritAttrs: false,
  props: { class: classProp, containerClass: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h('div', { 'data-slot': 'table-container', class: cn('relative w-full overflow-auto', props.containerClass as string) }, [
        h(
          'table',
          { ...attrs, 'data-slot': 'table', class: cn('w-full caption-bottom text-sm', props.class as string) },
          slots.default?.(),
        ),
      ])
  },
})
export const TableHeader = slotElement('TableHeader', 'thead', 'table-header', '[&_tr]:border-b')
export const TableBody = slotElement('TableBody', 'tbody', 'table-body', '[&_tr:last-child]:border-0')
export const TableFooter = slotElement('TableFooter', 'tfoot', 'table-footer', 'border-t bg-muted/50 font-medium [&>tr]:last:border-b-0')
export const TableRow = slotElement(
  'TableRow',
  'tr',
  'table-row',
  'border-b transition-colors hover:bg-muted/50 data-[state=selected]:bg-accent',
)
export const TableHead = slotElement(
  'TableHead',
  'th',
  'table-head',
  'h-11 px-3 text-left align-middle font-medium whitespace-nowrap text-muted-foreground [&:has([role=checkbox])]:pr-0',
)
export const TableCell = slotElement(
  'TableCell',
  'td',
  'table-cell',
  'px-3 py-2.5 align-middle whitespace-nowrap [&:has([role=checkbox])]:pr-0',
)
export const TableCaption = slotElement('TableCaption', 'caption', 'table-caption', 'mt-4 text-sm text-muted-foreground')
export const TableEmpty = defineComponent({
  name: 'TableEmpty',
  inheritAttrs: false,
  props: { colspan: { type: Number, default: 1 }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        TableRow,
        { class: 'hover:bg-transparent' },
        {
          default: () =>
            h(
              TableCell,
              {
                ...attrs,
                colspan: props.colspan,
                class: cn('h-32 p-4 text-center align-middle text-sm whitespace-nowrap text-muted-foreground', props.class as string),
              },
              {
                default: () => h('div', { class: 'flex items-center justify-center gap-2 py-10' }, slots.default?.()),
              },
            ),
        },
      )
  },
})

/* Checkbox (true, false or "indeterminate") */
export const Checkbox = defineComponent({
  name: 'Checkbox',
  inheritAttrs: false,
  props: { modelValue: { type: [Boolean, String] as PropType<boolean | 'indeterminate' | null>, default: undefined }, class: classProp },
  emits: ['update:modelValue'],
  setup(props, { attrs, emit }) {
    return () =>
      h(
        CheckboxRoot,
        {
          ...attrs,
          ...(props.modelValue !== undefined ? { modelValue: props.modelValue ?? false } : {}),
          'onUpdate:modelValue': (v: boolean | 'indeterminate') => emit('update:modelValue', v),
          'data-slot': 'checkbox',
          class: cn(
            'peer size-4 shrink-0 rounded-[4px] border border-input shadow-xs transition-shadow outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive data-[state=checked]:border-primary data-[state=checked]:bg-primary data-[state=checked]:text-primary-foreground data-[state=indeterminate]:border-primary data-[state=indeterminate]:bg-primary data-[state=indeterminate]:text-primary-foreground',
            props.class as string,
          ),
        },
        {
          default: ({ state }: { state: boolean | 'indeterminate' }) =>
            h(
              CheckboxIndicator,
              { 'data-slot': 'checkbox-indicator', class: 'grid place-content-center text-current transition-none' },
              {
                default: () => (state === 'indeterminate' ? h(MinusIcon, { class: 'size-3.5' }) : h(CheckIcon, { class: 'size-3.5' })),
              },
            ),
        },
      )
  },
})

/* Radio group */
export const RadioGroup = wrapPrimitive('RadioGroup', RadioGroupRoot, 'radio-group', 'grid gap-3')
export const RadioGroupItem = defineComponent({
  name: 'RadioGroupItem',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(
        RekaRadioGroupItem,
        {
          ...attrs,
          'data-slot': 'radio-group-item',
          class: cn(
            'aspect-square size-4 shrink-0 rounded-full border border-input text-primary shadow-xs transition-[color,box-shadow] outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive data-[state=checked]:border-primary',
            props.class as string,
          ),
        },
        {
          default: () =>
            h(
              RadioGroupIndicator,
              { 'data-slot': 'radio-group-indicator', class: 'relative flex items-center justify-center' },
              { default: () => h('span', { class: 'size-2 rounded-full bg-primary' }) },
            ),
        },
      )
  },
})

/* Switch */
export const Switch = defineComponent({
  name: 'Switch',
  inheritAttrs: false,
  props: { size: { type: String as PropType<'default' | 'sm'>, default: 'default' }, class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(
        SwitchRoot,
        {
          ...attrs,
          'data-slot': 'switch',
          'data-size': props.size,
          class: cn(
            'peer inline-flex shrink-0 items-center rounded-full border border-transparent shadow-xs transition-all outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary data-[state=unchecked]:bg-input',
            props.size === 'sm' ? 'h-4 w-7' : 'h-[1.15rem] w-8',
            props.class as string,
          ),
        },
        {
          default: () =>
            h(SwitchThumb, {
              'data-slot': 'switch-thumb',
              class: cn(
                'pointer-events-none block rounded-full bg-background ring-0 transition-transform data-[state=checked]:translate-x-[calc(100%-2px)] data-[state=unchecked]:translate-x-0',
                props.size === 'sm' ? 'size-3' : 'size-4',
              ),
            }),
        },
      )
  },
})

/* Number field */
export const NumberField = wrapPrimitive('NumberField', NumberFieldRoot, 'number-field', 'grid gap-1.5')
export const NumberFieldContent = slotElement(
  'NumberFieldContent',
  'div',
  'number-field-content',
  'relative [&>[data-slot=input]]:has-[[data-slot=increment]]:pr-8 [&>[data-slot=input]]:has-[[data-slot=decrement]]:pl-8',
)
export const NumberFieldInput = wrapPrimitive(
  'NumberFieldInput',
  RekaNumberFieldInput,
  'input',
  cn('h-8 text-center tabular-nums', fieldBase),
)
export const NumberFieldIncrement = defineComponent({
  name: 'NumberFieldIncrement',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaNumberFieldIncrement,
        {
          ...attrs,
          'data-slot': 'increment',
          class: cn('absolute top-1/2 right-0 -translate-y-1/2 p-2 disabled:cursor-not-allowed disabled:opacity-20', props.class as string),
        },
        { default: () => slots.default?.() ?? h(PlusIcon, { class: 'size-4' }) },
      )
  },
})
export const NumberFieldDecrement = defineComponent({
  name: 'NumberFieldDecrement',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaNumberFieldDecrement,
        {
          ...attrs,
          'data-slot': 'decrement',
          class: cn('absolute top-1/2 left-0 -translate-y-1/2 p-2 disabled:cursor-not-allowed disabled:opacity-20', props.class as string),
        },
        { default: () => slots.default?.() ?? h(MinusIcon, { class: 'size-4' }) },
      )
  },
})

/* Tabs, with the list variant inherited from the nearest TabsVariantScope */
export type TabsListVariant = 'default' | 'line'
export const tabsListVariantKey: InjectionKey<Ref<TabsListVariant> | TabsListVariant> = Symbol('tabsListVariant')
/** Injection key name kept for the frame and pages: `tabsListVariant`. */
export const tabsListVariant = tabsListVariantKey

export const TabsVariantScope = defineComponent({
  name: 'TabsVariantScope',
  props: { variant: { type: String as PropType<TabsListVariant>, default: 'default' } },
  setup(props, { slots }) {
    provide(tabsListVariantKey, computed(() => props.variant) as Ref<TabsListVariant>)
    return () => slots.default?.()
  },
})

export const Tabs = wrapPrimitive('Tabs', TabsRoot, 'tabs', 'flex flex-col gap-2')
export const TabsList = defineComponent({
  name: 'TabsList',
  inheritAttrs: false,
  props: { variant: { type: String as PropType<TabsListVariant>, default: undefined }, class: classProp },
  setup(props, { attrs, slots }) {
    const scoped = inject(tabsListVariantKey, 'default' as TabsListVariant)
    const variant = computed<TabsListVariant>(() => props.variant ?? (typeof scoped === 'string' ? scoped : scoped.value) ?? 'default')
    return () =>
      h(
        RekaTabsList,
        {
          ...attrs,
          'data-slot': 'tabs-list',
          'data-variant': variant.value,
          class: cn(
            'group/tabs-list inline-flex w-fit items-center justify-center text-muted-foreground',
            variant.value === 'line' ? 'h-9 gap-4 rounded-none border-b bg-transparent p-0' : 'h-8 rounded-lg bg-muted p-[3px]',
            props.class as string,
          ),
        },
        slots,
      )
  },
})
export const TabsTrigger = wrapPrimitive(
  'TabsTrigger',
  RekaTabsTrigger,
  'tabs-trigger',
  "relative inline-flex h-full flex-1 items-center justify-center gap-1.5 rounded-md border border-transparent px-2.5 text-sm font-medium whitespace-nowrap text-foreground/70 transition-[color,box-shadow] hover:text-foreground focus-visible:ring-[3px] focus-visible:ring-ring/50 focus-visible:outline-1 disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4 group-data-[variant=default]/tabs-list:data-[state=active]:bg-background group-data-[variant=default]/tabs-list:data-[state=active]:text-foreground group-data-[variant=default]/tabs-list:data-[state=active]:shadow-sm group-data-[variant=line]/tabs-list:flex-none group-data-[variant=line]/tabs-list:rounded-none group-data-[variant=line]/tabs-list:px-0.5 group-data-[variant=line]/tabs-list:after:absolute group-data-[variant=line]/tabs-list:after:inset-x-0 group-data-[variant=line]/tabs-list:after:-bottom-px group-data-[variant=line]/tabs-list:after:h-0.5 group-data-[variant=line]/tabs-list:data-[state=active]:text-primary group-data-[variant=line]/tabs-list:data-[state=active]:after:bg-primary",
)
export const TabsContent = wrapPrimitive('TabsContent', RekaTabsContent, 'tabs-content', 'flex-1 outline-none')

/* Toggle group */
const toggleVariants = cva(
  "inline-flex items-center justify-center gap-2 rounded-md text-sm font-medium whitespace-nowrap transition-[color,box-shadow] outline-none hover:bg-muted hover:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50 data-[state=on]:bg-accent data-[state=on]:text-accent-foreground [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
  {
    variants: {
      variant: {
        default: 'bg-transparent',
        outline: 'border border-input bg-transparent shadow-xs hover:bg-accent hover:text-accent-foreground',
      },
      size: { default: 'h-8 min-w-8 px-2', sm: 'h-7 min-w-7 px-1.5', lg: 'h-9 min-w-9 px-2.5' },
    },
    defaultVariants: { variant: 'default', size: 'default' },
  },
)
export { toggleVariants }
export const ToggleGroup = defineComponent({
  name: 'ToggleGroup',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<'default' | 'outline'>, default: 'default' },
    size: { type: String as PropType<'default' | 'sm' | 'lg'>, default: 'default' },
    spacing: { type: Number, default: 0 },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    provideToggleGroupContext({
      variant: computed(() => props.variant),
      size: computed(() => props.size),
      spacing: computed(() => props.spacing),
    })
    return () =>
      h(
        ToggleGroupRoot,
        {
          ...attrs,
          'data-slot': 'toggle-group',
          'data-variant': props.variant,
          'data-size': props.size,
          'data-spacing': props.spacing,
          style: { gap: `${props.spacing * 0.25}rem` },
          class: cn(
            'group/toggle-group flex w-fit items-center rounded-md',
            props.spacing === 0 && props.variant === 'outline' && 'shadow-xs',
            props.class as string,
          ),
        },
        slots,
      )
  },
})
export const ToggleGroupItem = defineComponent({
  name: 'ToggleGroupItem',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<'default' | 'outline'>, default: undefined },
    size: { type: String as PropType<'default' | 'sm' | 'lg'>, default: undefined },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    const ctx = useToggleGroupContext()
    const variant = computed(() => (props.variant ?? ctx?.variant.value ?? 'default') as 'default' | 'outline')
    const size = computed(() => (props.size ?? ctx?.size.value ?? 'default') as 'default' | 'sm' | 'lg')
    const joined = computed(() => (ctx?.spacing.value ?? 0) === 0)
    return () =>
      h(
        RekaToggleGroupItem,
        {
          ...attrs,
          'data-slot': 'toggle-group-item',
          'data-variant': variant.value,
          'data-size': size.value,
          class: cn(
            toggleVariants({ variant: variant.value, size: size.value }),
            'w-auto min-w-0 shrink-0 px-3 focus:z-10 focus-visible:z-10',
            joined.value && 'rounded-none shadow-none first:rounded-l-md last:rounded-r-md',
            joined.value && variant.value === 'outline' && 'border-l-0 first:border-l',
            props.class as string,
          ),
        },
        slots,
      )
  },
})

/* Collapsible */
export const Collapsible = wrapPrimitive('Collapsible', CollapsibleRoot, 'collapsible')
export const CollapsibleTrigger = wrapPrimitive('CollapsibleTrigger', RekaCollapsibleTrigger, 'collapsible-trigger')
export const CollapsibleContent = wrapPrimitive('CollapsibleContent', RekaCollapsibleContent, 'collapsible-content')
