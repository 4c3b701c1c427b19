import { defineComponent, type PropType, h as vueH, type VNode } from 'vue'
import {
  AlertDialogAction as RekaAlertDialogAction,
  AlertDialogCancel as RekaAlertDialogCancel,
  AlertDialogContent as RekaAlertDialogContent,
  AlertDialogDescription as RekaAlertDialogDescription,
  AlertDialogOverlay as RekaAlertDialogOverlay,
  AlertDialogPortal,
  AlertDialogRoot,
  AlertDialogTitle as RekaAlertDialogTitle,
  AlertDialogTrigger as RekaAlertDialogTrigger,
  DialogClose as RekaDialogClose,
  DialogContent as RekaDialogContent,
  DialogDescription as RekaDialogDescription,
  DialogOverlay as RekaDialogOverlay,
  DialogPortal,
  DialogRoot,
  DialogTitle as RekaDialogTitle,
  DialogTrigger as RekaDialogTrigger,
  DropdownMenuCheckboxItem as RekaDropdownMenuCheckboxItem,
  DropdownMenuContent as RekaDropdownMenuContent,
  DropdownMenuGroup as RekaDropdownMenuGroup,
  DropdownMenuItem as RekaDropdownMenuItem,
  DropdownMenuItemIndicator,
  DropdownMenuLabel as RekaDropdownMenuLabel,
  DropdownMenuPortal,
  DropdownMenuRoot,
  DropdownMenuSeparator as RekaDropdownMenuSeparator,
  DropdownMenuSub as RekaDropdownMenuSub,
  DropdownMenuSubContent as RekaDropdownMenuSubContent,
  DropdownMenuSubTrigger as RekaDropdownMenuSubTrigger,
  DropdownMenuTrigger as RekaDropdownMenuTrigger,
  HoverCardContent as RekaHoverCardContent,
  HoverCardPortal,
  HoverCardRoot,
  HoverCardTrigger as RekaHoverCardTrigger,
  PopoverAnchor as RekaPopoverAnchor,
  PopoverContent as RekaPopoverContent,
  PopoverPortal,
  PopoverRoot,
  PopoverTrigger as RekaPopoverTrigger,
  SelectContent as RekaSelectContent,
  SelectGroup as RekaSelectGroup,
  SelectIcon,
  SelectItem as RekaSelectItem,
  SelectItemIndicator,
  SelectItemText,
  SelectLabel as RekaSelectLabel,
  SelectPortal,
  SelectRoot,
  SelectScrollDownButton as RekaSelectScrollDownButton,
  SelectScrollUpButton as RekaSelectScrollUpButton,
  SelectSeparator as RekaSelectSeparator,
  SelectTrigger as RekaSelectTrigger,
  SelectValue as RekaSelectValue,
  SelectViewport,
  TooltipArrow,
  TooltipContent as RekaTooltipContent,
  TooltipPortal,
  TooltipProvider as RekaTooltipProvider,
  TooltipRoot,
  TooltipTrigger as RekaTooltipTrigger,
  PaginationEllipsis as RekaPaginationEllipsis,
  PaginationList,
  PaginationListItem,
  PaginationNext as RekaPaginationNext,
  PaginationPrev,
  PaginationRoot,
  injectTooltipProviderContext,
} from 'reka-ui'
import { CheckIcon, ChevronDownIcon, ChevronLeftIcon, ChevronRightIcon, ChevronUpIcon, MoreHorizontalIcon, XIcon } from 'lucide-vue-next'
import { cn } from '../lib/utils'
import { passRoot, slotElement, wrapPrimitive } from './factory'
import { Button, buttonVariants, type ButtonSize, type ButtonVariant } from './button'
import { Input, Textarea } from './controls'

// Render helper typed loosely: attributes are forwarded to typed headless components.
const h = vueH as (...args: any[]) => VNode

const classProp = { type: null as unknown as PropType<any>, default: undefined }
const floating = 'z-50 rounded-md border bg-popover text-popover-foreground shadow-md outline-none kit-pop'

/* ---------- Tooltip ---------- */
export const TooltipProvider = passRoot('TooltipProvider', RekaTooltipProvider, { delayDuration: 0 })
export const Tooltip = defineComponent({
  name: 'Tooltip',
  inheritAttrs: false,
  setup(_, { attrs, slots }) {
    // Works also where the interface root has no provider (gallery, isolated tests).
    const hasProvider = injectTooltipProviderContext(null as never) != null
    return () => {
      const root = h(TooltipRoot, { ...attrs }, slots)
      return hasProvider ? root : h(RekaTooltipProvider, { delayDuration: 0 }, { default: () => root })
    }
  },
})
export const TooltipTrigger = wrapPrimitive('TooltipTrigger', RekaTooltipTrigger, 'tooltip-trigger')
export const TooltipContent = defineComponent({
  name: 'TooltipContent',
  inheritAttrs: false,
  props: { sideOffset: { type: Number, default: 0 }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(TooltipPortal, null, {
        default: () =>
          h(
            RekaTooltipContent,
            {
              ...attrs,
              sideOffset: props.sideOffset,
              'data-slot': 'tooltip-content',
              class: cn(
                'z-50 w-fit rounded-md bg-foreground px-3 py-1.5 text-xs text-balance text-background kit-pop',
                props.class as string,
              ),
            },
            {
              default: () => [slots.default?.(), h(TooltipArrow, { class: 'z-50 fill-foreground', width: 10, height: 5 })],
            },
          ),
      })
  },
})

/* ---------- Popover / hover card ---------- */
export const Popover = passRoot('Popover', PopoverRoot)
export const PopoverTrigger = wrapPrimitive('PopoverTrigger', RekaPopoverTrigger, 'popover-trigger')
export const PopoverAnchor = wrapPrimitive('PopoverAnchor', RekaPopoverAnchor, 'popover-anchor')
export const PopoverContent = defineComponent({
  name: 'PopoverContent',
  inheritAttrs: false,
  props: {
    align: { type: String as PropType<'start' | 'center' | 'end'>, default: 'center' },
    sideOffset: { type: Number, default: 4 },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(PopoverPortal, null, {
        default: () =>
          h(
            RekaPopoverContent,
            {
              ...attrs,
              align: props.align,
              sideOffset: props.sideOffset,
              'data-slot': 'popover-content',
              class: cn(floating, 'w-72 p-4', props.class as string),
            },
            slots,
          ),
      })
  },
})
export const HoverCard = passRoot('HoverCard', HoverCardRoot)
export const HoverCardTrigger = wrapPrimitive('HoverCardTrigger', RekaHoverCardTrigger, 'hover-card-trigger')
export const HoverCardContent = defineComponent({
  name: 'HoverCardContent',
  inheritAttrs: false,
  props: {
    align: { type: String as PropType<'start' | 'center' | 'end'>, default: 'center' },
    sideOffset: { type: Number, default: 4 },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(HoverCardPortal, null, {
        default: () =>
          h(
            RekaHoverCardContent,
            {
              ...attrs,
              align: props.align,
              sideOffset: props.sideOffset,
              'data-slot': 'hover-card-content',
              class: cn(floating, 'w-64 p-4', props.class as string),
            },
            slots,
          ),
      })
  },
})

/* ---------- Dropdown menu ---------- */
const menuItemBase =
  "relative flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-hidden select-none focus:bg-accent focus:text-accent-foreground data-[disabled]:pointer-events-none data-[disabled]:opacity-50 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4 [&_svg:not([class*='text-'])]:text-muted-foreground"
export const DropdownMenu = passRoot('DropdownMenu', DropdownMenuRoot)
export const DropdownMenuTrigger = wrapPrimitive('DropdownMenuTrigger', RekaDropdownMenuTrigger, 'dropdown-menu-trigger')
export const DropdownMenuContent = defineComponent({
  name: 'DropdownMenuContent',
  inheritAttrs: false,
  props: {
    align: { type: String as PropType<'start' | 'center' | 'end'>, default: 'start' },
    sideOffset: { type: Number, default: 4 },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(DropdownMenuPortal, null, {
        default: () =>
          h(
            RekaDropdownMenuContent,
            {
              ...attrs,
              align: props.align,
              sideOffset: props.sideOffset,
              'data-slot': 'dropdown-menu-content',
              class: cn(
                floating,
                'max-h-(--reka-dropdown-menu-content-available-height) min-w-32 overflow-x-hidden overflow-y-auto p-1',
                props.class as string,
              ),
            },
            slots,
          ),
      })
  },
})
export const DropdownMenuGroup = wrapPrimitive('DropdownMenuGroup', RekaDropdownMenuGroup, 'dropdown-menu-group')
export const DropdownMenuItem = defineComponent({
  name: 'DropdownMenuItem',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<'default' | 'destructive'>, default: 'default' },
    inset: { type: Boolean, default: false },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaDropdownMenuItem,
        {
          ...attrs,
          'data-slot': 'dropdown-menu-item',
          'data-variant': props.variant,
          'data-inset': props.inset || undefined,
          class: cn(
            menuItemBase,
            props.inset && 'pl-8',
            props.variant === 'destructive' && 'text-destructive focus:bg-destructive/10 focus:text-destructive [&_svg]:!text-destructive',
            props.class as string,
          ),
        },
        slots,
      )
  },
})
export const DropdownMenuCheckboxItem = defineComponent({
  name: 'DropdownMenuCheckboxItem',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaDropdownMenuCheckboxItem,
        { ...attrs, 'data-slot': 'dropdown-menu-checkbox-item', class: cn(menuItemBase, 'py-1.5 pr-2 pl-8', props.class as string) },
        {
          default: () => [
            h('span', { class: 'pointer-events-none absolute left-2 flex size-3.5 items-center justify-center' }, [
              h(DropdownMenuItemIndicator, null, { default: () => h(CheckIcon, { class: 'size-4' }) }),
            ]),
            slots.default?.(),
          ],
        },
      )
  },
})
export const DropdownMenuLabel = defineComponent({
  name: 'DropdownMenuLabel',
  inheritAttrs: false,
  props: { inset: { type: Boolean, default: false }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaDropdownMenuLabel,
        {
          ...attrs,
          'data-slot': 'dropdown-menu-label',
          'data-inset': props.inset || undefined,
          class: cn('px-2 py-1.5 text-xs font-medium text-muted-foreground', props.inset && 'pl-8', props.class as string),
        },
        slots,
      )
  },
})
export const DropdownMenuSeparator = wrapPrimitive(
  'DropdownMenuSeparator',
  RekaDropdownMenuSeparator,
  'dropdown-menu-separator',
  '-mx-1 my-1 h-px bg-border',
)
export const DropdownMenuSub = passRoot('DropdownMenuSub', RekaDropdownMenuSub)
export const DropdownMenuSubTrigger = defineComponent({
  name: 'DropdownMenuSubTrigger',
  inheritAttrs: false,
  props: { inset: { type: Boolean, default: false }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaDropdownMenuSubTrigger,
        {
          ...attrs,
          'data-slot': 'dropdown-menu-sub-trigger',
          class: cn(menuItemBase, 'data-[state=open]:bg-accent', props.inset && 'pl-8', props.class as string),
        },
        {
          default: () => [slots.default?.(), h(ChevronRightIcon, { class: 'ml-auto size-4' })],
        },
      )
  },
})
export const DropdownMenuSubContent = defineComponent({
  name: 'DropdownMenuSubContent',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(DropdownMenuPortal, null, {
        default: () =>
          h(
            RekaDropdownMenuSubContent,
            {
              ...attrs,
              'data-slot': 'dropdown-menu-sub-content',
              class: cn(floating, 'min-w-32 overflow-hidden p-1 shadow-lg', props.class as string),
            },
            slots,
          ),
      })
  },
})

/* ---------- Select ---------- */
export const Select = passRoot('Select', SelectRoot)
export const SelectGroup = wrapPrimitive('SelectGroup', RekaSelectGroup, 'select-group')
export const SelectValue = wrapPrimitive('SelectValue', RekaSelectValue, 'select-value')
export const SelectTrigger = defineComponent({
  name: 'SelectTrigger',
  inheritAttrs: false,
  props: { size: { type: String as PropType<'sm' | 'default'>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaSelectTrigger,
        {
          ...attrs,
          'data-slot': 'select-trigger',
          'data-size': props.size,
          class: cn(
            "flex w-fit items-center justify-between gap-2 rounded-md border border-input bg-transparent px-3 py-2 text-sm whitespace-nowrap shadow-xs transition-[color,box-shadow] outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 aria-invalid:border-destructive data-[placeholder]:text-muted-foreground data-[size=default]:h-8 data-[size=sm]:h-7 *:data-[slot=select-value]:line-clamp-1 *:data-[slot=select-value]:flex *:data-[slot=select-value]:items-center *:data-[slot=select-value]:gap-2 [&_svg]:pointer-events-none [&_svg]:shrink-0 [&_svg:not([class*='size-'])]:size-4",
            props.class as string,
          ),
        },
        {
          default: () => [
            slots.default?.(),
            h(SelectIcon, { asChild: true }, { default: () => h(ChevronDownIcon, { class: 'size-4 opacity-50' }) }),
          ],
        },
      )
  },
})
export const SelectScrollUpButton = defineComponent({
  name: 'SelectScrollUpButton',
  setup() {
    return () =>
      h(
        RekaSelectScrollUpButton,
        { 'data-slot': 'select-scroll-up-button', class: 'flex cursor-default items-center justify-center py-1' },
        { default: () => h(ChevronUpIcon, { class: 'size-4' }) },
      )
  },
})
export const SelectScrollDownButton = defineComponent({
  name: 'SelectScrollDownButton',
  setup() {
    return () =>
      h(
        RekaSelectScrollDownButton,
        { 'data-slot': 'select-scroll-down-button', class: 'flex cursor-default items-center justify-center py-1' },
        { default: () => h(ChevronDownIcon, { class: 'size-4' }) },
      )
  },
})
export const SelectContent = defineComponent({
  name: 'SelectContent',
  inheritAttrs: false,
  props: {
    position: { type: String as PropType<'item-aligned' | 'popper'>, default: 'item-aligned' },
    align: { type: String as PropType<'start' | 'center' | 'end'>, default: 'center' },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(SelectPortal, null, {
        default: () =>
          h(
            RekaSelectContent,
            {
              ...attrs,
              position: props.position,
              align: props.align,
              'data-slot': 'select-content',
              class: cn(
                'relative z-50 max-h-(--reka-select-content-available-height) min-w-32 overflow-x-hidden overflow-y-auto rounded-md border bg-popover text-popover-foreground shadow-md kit-pop',
                props.position === 'popper' && 'data-[side=bottom]:translate-y-1 data-[side=top]:-translate-y-1',
                props.class as string,
              ),
            },
            {
              default: () => [
                h(SelectScrollUpButton),
                h(
                  SelectViewport,
                  {
                    class: cn(
                      'p-1',
                      props.position === 'popper' &&
                        'h-(--reka-select-trigger-height) w-full min-w-(--reka-select-trigger-width) scroll-my-1',
                    ),
                  },
                  slots,
                ),
                h(SelectScrollDownButton),
              ],
            },
          ),
      })
  },
})
export const SelectItem = defineComponent({
  name: 'SelectItem',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaSelectItem,
        { ...attrs, 'data-slot': 'select-item', class: cn(menuItemBase, 'w-full pr-8', props.class as string) },
        {
          default: () => [
            h('span', { class: 'absolute right-2 flex size-3.5 items-center justify-center' }, [
              h(SelectItemIndicator, null, { default: () => h(CheckIcon, { class: 'size-4' }) }),
            ]),
            h(SelectItemText, null, slots),
          ],
        },
      )
  },
})
export const SelectLabel = wrapPrimitive('SelectLabel', RekaSelectLabel, 'select-label', 'px-2 py-1.5 text-xs text-muted-foreground')
export const SelectSeparator = wrapPrimitive(
  'SelectSeparator',
  RekaSelectSeparator,
  'select-separator',
  'pointer-events-none -mx-1 my-1 h-px bg-border',
)

/* ---------- Native select ---------- */
export const NativeSelect = defineComponent({
  name: 'NativeSelect',
  inheritAttrs: false,
  props: {
    modelValue: { type: null as unknown as PropType<any>, default: undefined },
    size: { type: String as PropType<'default' | 'sm'>, default: 'default' },
    class: classProp,
  },
  emits: ['update:modelValue'],
  setup(props, { attrs, slots, emit }) {
    return () =>
      h(
        'div',
        {
          'data-slot': 'native-select-wrapper',
          class: cn('group/native-select relative w-fit has-[select:disabled]:opacity-50', props.class as string),
        },
        [
          h(
            'select',
            {
              ...attrs,
              'data-slot': 'native-select',
              'data-size': props.size,
              value: props.modelValue,
              class: cn(
                'h-8 w-full min-w-0 appearance-none rounded-md border border-input bg-transparent py-1 pr-8 pl-2.5 text-sm shadow-xs transition-[color,box-shadow] outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:cursor-not-allowed aria-invalid:border-destructive',
                props.size === 'sm' && 'h-7 py-0.5',
              ),
              onChange: (e: Event) => emit('update:modelValue', (e.target as HTMLSelectElement).value),
            },
            slots.default?.(),
          ),
          h(ChevronDownIcon, {
            'data-slot': 'native-select-icon',
            'aria-hidden': 'true',
            class: 'pointer-events-none absolute top-1/2 right-2.5 size-4 -translate-y-1/2 text-muted-foreground opacity-50 select-none',
          }),
        ],
      )
  },
})
export const NativeSelectOption = slotElement('NativeSelectOption', 'option', 'native-select-option')

/* ---------- Input group ---------- */
export const InputGroup = slotElement(
  'InputGroup',
  'div',
  'input-group',
  'group/input-group relative flex h-8 w-full min-w-0 items-center rounded-md border border-input shadow-xs transition-[color,box-shadow] outline-none has-[>textarea]:h-auto has-[>[data-align=block-end]]:h-auto has-[>[data-align=block-end]]:flex-col has-[>[data-align=block-start]]:h-auto has-[>[data-align=block-start]]:flex-col has-[[data-slot=input-group-control]:focus-visible]:border-ring has-[[data-slot=input-group-control]:focus-visible]:ring-[3px] has-[[data-slot=input-group-control]:focus-visible]:ring-ring/50 has-[[data-slot][aria-invalid=true]]:border-destructive',
  { role: 'group' },
)
const addonAlign: Record<string, string> = {
  'inline-start': 'order-first pl-3 has-[>button]:ml-[-0.45rem] has-[>kbd]:ml-[-0.35rem]',
  'inline-end': 'order-last pr-3 has-[>button]:mr-[-0.45rem] has-[>kbd]:mr-[-0.35rem]',
  'block-start': 'order-first w-full justify-start px-3 pt-3',
  'block-end': 'order-last w-full justify-start px-3 pb-3',
}
export const InputGroupAddon = defineComponent({
  name: 'InputGroupAddon',
  inheritAttrs: false,
  props: {
    align: { type: String as PropType<'inline-start' | 'inline-end' | 'block-start' | 'block-end'>, default: 'inline-start' },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    function onClick(e: MouseEvent) {
      const target = e.target as HTMLElement
      if (target.closest('button')) return
      const group = (e.currentTarget as HTMLElement).parentElement
      group?.querySelector<HTMLElement>('input, textarea')?.focus()
    }
    return () =>
      h(
        'div',
        {
          role: 'group',
          ...attrs,
          'data-slot': 'input-group-addon',
          'data-align': props.align,
          onClick,
          class: cn(
            "flex h-auto cursor-text items-center justify-center gap-2 py-1.5 text-sm font-medium text-muted-foreground select-none group-data-[disabled=true]/input-group:opacity-50 [&>svg:not([class*='size-'])]:size-4",
            addonAlign[props.align],
            props.class as string,
          ),
        },
        slots.default?.(),
      )
  },
})
export const InputGroupButton = defineComponent({
  name: 'InputGroupButton',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<ButtonVariant>, default: 'ghost' },
    size: { type: String as PropType<'xs' | 'sm' | 'icon-xs' | 'icon-sm'>, default: 'xs' },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    const sizes: Record<string, string> = {
      xs: 'h-6 gap-1 rounded-sm px-2 has-[>svg]:px-2',
      sm: 'h-7 gap-1.5 rounded-md px-2.5 has-[>svg]:px-2.5',
      'icon-xs': 'size-6 rounded-sm p-0 has-[>svg]:p-0',
      'icon-sm': 'size-7 p-0 has-[>svg]:p-0',
    }
    return () =>
      h(
        Button,
        {
          ...attrs,
          variant: props.variant,
          size: props.size as ButtonSize,
          'data-size': props.size,
          class: cn('flex items-center gap-2 text-sm shadow-none', sizes[props.size], props.class as string),
        },
        slots,
      )
  },
})
export const InputGroupText = slotElement(
  'InputGroupText',
  'span',
  'input-group-text',
  "flex items-center gap-2 text-sm text-muted-foreground [&_svg]:pointer-events-none [&_svg:not([class*='size-'])]:size-4",
)
export const InputGroupInput = defineComponent({
  name: 'InputGroupInput',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(Input, {
        ...attrs,
        'data-slot': 'input-group-control',
        class: cn('flex-1 rounded-none border-0 bg-transparent shadow-none focus-visible:ring-0', props.class as string),
      })
  },
})
export const InputGroupTextarea = defineComponent({
  name: 'InputGroupTextarea',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs }) {
    return () =>
      h(Textarea, {
        ...attrs,
        'data-slot': 'input-group-control',
        class: cn('flex-1 resize-none rounded-none border-0 bg-transparent py-3 shadow-none focus-visible:ring-0', props.class as string),
      })
  },
})

/* ---------- Dialog ---------- */
const overlayClass = 'fixed inset-0 z-50 bg-black/10 kit-overlay'
export const Dialog = passRoot('Dialog', DialogRoot)
export const DialogTrigger = wrapPrimitive('DialogTrigger', RekaDialogTrigger, 'dialog-trigger')
export const DialogClose = wrapPrimitive('DialogClose', RekaDialogClose, 'dialog-close')
export const DialogOverlay = wrapPrimitive('DialogOverlay', RekaDialogOverlay, 'dialog-overlay', overlayClass)
export const DialogContent = defineComponent({
  name: 'DialogContent',
  inheritAttrs: false,
  props: { showCloseButton: { type: Boolean, default: true }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(DialogPortal, null, {
        default: () => [
          h(DialogOverlay),
          h(
            RekaDialogContent,
            {
              ...attrs,
              'data-slot': 'dialog-content',
              class: cn(
                'fixed top-1/2 left-1/2 z-50 grid max-h-[90vh] w-[calc(100%-2rem)] max-w-lg -translate-x-1/2 -translate-y-1/2 gap-4 rounded-xl border bg-background p-4 text-sm shadow-lg outline-none kit-pop',
                props.class as string,
              ),
            },
            {
              default: () => [
                slots.default?.(),
                props.showCloseButton
                  ? h(
                      RekaDialogClose,
                      { 'data-slot': 'dialog-close', asChild: true },
                      {
                        default: () =>
                          h(
                            Button,
                            { variant: 'ghost', size: 'icon-sm', class: 'absolute top-3 right-3' },
                            { default: () => [h(XIcon), h('span', { class: 'sr-only' }, 'Close')] },
                          ),
                      },
                    )
                  : null,
              ],
            },
          ),
        ],
      })
  },
})
export const DialogHeader = slotElement('DialogHeader', 'div', 'dialog-header', 'flex flex-col gap-2 text-left')
export const DialogFooter = defineComponent({
  name: 'DialogFooter',
  inheritAttrs: false,
  props: { showCloseButton: { type: Boolean, default: false }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        'div',
        {
          ...attrs,
          'data-slot': 'dialog-footer',
          class: cn('flex flex-col-reverse gap-2 sm:flex-row sm:justify-end', props.class as string),
        },
        [
          slots.default?.(),
          props.showCloseButton
            ? h(RekaDialogClose, { asChild: true }, { default: () => h(Button, { variant: 'outline' }, { default: () => 'Close' }) })
            : null,
        ],
      )
  },
})
export const DialogTitle = wrapPrimitive('DialogTitle', RekaDialogTitle, 'dialog-title', 'text-base leading-none font-semibold')
export const DialogDescription = wrapPrimitive(
  'DialogDescription',
  RekaDialogDescription,
  'dialog-description',
  'text-sm text-muted-foreground',
)

/* ---------- Sheet ---------- */
export type SheetSide = 'top' | 'right' | 'bottom' | 'left'
const sheetSide: Record<SheetSide, string> = {
  right: 'inset-y-0 right-0 h-full w-3/4 border-l sm:max-w-sm',
  left: 'inset-y-0 left-0 h-full w-3/4 border-r sm:max-w-sm',
  top: 'inset-x-0 top-0 h-auto border-b',
  bottom: 'inset-x-0 bottom-0 h-auto border-t',
}
export const Sheet = passRoot('Sheet', DialogRoot)
export const SheetTrigger = wrapPrimitive('SheetTrigger', RekaDialogTrigger, 'sheet-trigger')
export const SheetClose = wrapPrimitive('SheetClose', RekaDialogClose, 'sheet-close')
export const SheetOverlay = wrapPrimitive('SheetOverlay', RekaDialogOverlay, 'sheet-overlay', cn(overlayClass, 'backdrop-blur-[1px]'))
export const SheetContent = defineComponent({
  name: 'SheetContent',
  inheritAttrs: false,
  props: {
    side: { type: String as PropType<SheetSide>, default: 'right' },
    showCloseButton: { type: Boolean, default: true },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(DialogPortal, null, {
        default: () => [
          h(SheetOverlay),
          h(
            RekaDialogContent,
            {
              ...attrs,
              'data-slot': 'sheet-content',
              'data-side': props.side,
              class: cn(
                'fixed z-50 flex flex-col gap-4 bg-background text-sm shadow-lg outline-none kit-sheet',
                sheetSide[props.side],
                props.class as string,
              ),
            },
            {
              default: () => [
                slots.default?.(),
                props.showCloseButton
                  ? h(
                      RekaDialogClose,
                      { asChild: true },
                      {
                        default: () =>
                          h(
                            Button,
                            { variant: 'ghost', size: 'icon-sm', class: 'absolute top-3 right-3' },
                            { default: () => [h(XIcon), h('span', { class: 'sr-only' }, 'Close')] },
                          ),
                      },
                    )
                  : null,
              ],
            },
          ),
        ],
      })
  },
})
export const SheetHeader = slotElement('SheetHeader', 'div', 'sheet-header', 'flex flex-col gap-1.5 p-4')
export const SheetFooter = slotElement('SheetFooter', 'div', 'sheet-footer', 'mt-auto flex flex-col gap-2 p-4')
export const SheetTitle = wrapPrimitive('SheetTitle', RekaDialogTitle, 'sheet-title', 'text-base font-semibold text-foreground')
export const SheetDescription = wrapPrimitive(
  'SheetDescription',
  RekaDialogDescription,
  'sheet-description',
  'text-sm text-muted-foreground',
)

/* ---------- Alert dialog ---------- */
export const AlertDialog = passRoot('AlertDialog', AlertDialogRoot)
export const AlertDialogTrigger = wrapPrimitive('AlertDialogTrigger', RekaAlertDialogTrigger, 'alert-dialog-trigger')
export const AlertDialogOverlay = wrapPrimitive('AlertDialogOverlay', RekaAlertDialogOverlay, 'alert-dialog-overlay', overlayClass)
export const AlertDialogContent = defineComponent({
  name: 'AlertDialogContent',
  inheritAttrs: false,
  props: { size: { type: String as PropType<'default' | 'sm'>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(AlertDialogPortal, null, {
        default: () => [
          h(AlertDialogOverlay),
          h(
            RekaAlertDialogContent,
            {
              ...attrs,
              'data-slot': 'alert-dialog-content',
              'data-size': props.size,
              class: cn(
                'group/alert-dialog-content fixed top-1/2 left-1/2 z-50 grid max-h-[90vh] w-full max-w-[calc(100%-2rem)] -translate-x-1/2 -translate-y-1/2 gap-4 overflow-hidden rounded-xl border bg-background pt-4 text-sm shadow-lg outline-none kit-pop',
                props.size === 'sm' ? 'sm:max-w-xs' : 'sm:max-w-sm',
                props.class as string,
              ),
            },
            slots,
          ),
        ],
      })
  },
})
export const AlertDialogHeader = slotElement(
  'AlertDialogHeader',
  'div',
  'alert-dialog-header',
  'grid grid-rows-[auto_1fr] place-items-center gap-1.5 px-4 text-center group-data-[size=default]/alert-dialog-content:place-items-start group-data-[size=default]/alert-dialog-content:text-left',
)
export const AlertDialogFooter = slotElement(
  'AlertDialogFooter',
  'div',
  'alert-dialog-footer',
  'flex flex-col-reverse gap-2 border-t bg-muted/50 px-4 py-3 group-data-[size=sm]/alert-dialog-content:grid group-data-[size=sm]/alert-dialog-content:grid-cols-2 sm:flex-row sm:justify-end',
)
export const AlertDialogTitle = wrapPrimitive('AlertDialogTitle', RekaAlertDialogTitle, 'alert-dialog-title', 'text-base font-semibold')
export const AlertDialogDescription = wrapPrimitive(
  'AlertDialogDescription',
  RekaAlertDialogDescription,
  'alert-dialog-description',
  'text-sm text-balance text-muted-foreground',
)
export const AlertDialogAction = defineComponent({
  name: 'AlertDialogAction',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<ButtonVariant>, default: 'default' },
    size: { type: String as PropType<ButtonSize>, default: 'default' },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaAlertDialogAction,
        {
          ...attrs,
          'data-slot': 'alert-dialog-action',
          class: cn(buttonVariants({ variant: props.variant, size: props.size }), props.class as string),
        },
        slots,
      )
  },
})
export const AlertDialogCancel = defineComponent({
  name: 'AlertDialogCancel',
  inheritAttrs: false,
  props: {
    variant: { type: String as PropType<ButtonVariant>, default: 'outline' },
    size: { type: String as PropType<ButtonSize>, default: 'default' },
    class: classProp,
  },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaAlertDialogCancel,
        {
          ...attrs,
          'data-slot': 'alert-dialog-cancel',
          class: cn(buttonVariants({ variant: props.variant, size: props.size }), props.class as string),
        },
        slots,
      )
  },
})

/* ---------- Pagination parts ---------- */
export const Pagination = wrapPrimitive('Pagination', PaginationRoot, 'pagination', 'mx-auto flex w-full justify-center')
export const PaginationContent = wrapPrimitive(
  'PaginationContent',
  PaginationList,
  'pagination-content',
  'flex flex-row items-center gap-1',
)
export const PaginationItem = defineComponent({
  name: 'PaginationItem',
  inheritAttrs: false,
  props: { size: { type: String as PropType<ButtonSize>, default: 'icon' }, isActive: { type: Boolean, default: false }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        PaginationListItem,
        {
          ...attrs,
          'data-slot': 'pagination-item',
          'data-active': props.isActive || undefined,
          class: cn(buttonVariants({ variant: props.isActive ? 'outline' : 'ghost', size: props.size }), props.class as string),
        },
        slots,
      )
  },
})
export const PaginationPrevious = defineComponent({
  name: 'PaginationPrevious',
  inheritAttrs: false,
  props: { size: { type: String as PropType<ButtonSize>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        PaginationPrev,
        {
          ...attrs,
          'data-slot': 'pagination-previous',
          class: cn(buttonVariants({ variant: 'ghost', size: props.size }), 'gap-1 px-2.5', props.class as string),
        },
        {
          default: () => slots.default?.() ?? [h(ChevronLeftIcon), h('span', { class: 'hidden sm:block' }, 'Previous')],
        },
      )
  },
})
export const PaginationNext = defineComponent({
  name: 'PaginationNext',
  inheritAttrs: false,
  props: { size: { type: String as PropType<ButtonSize>, default: 'default' }, class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaPaginationNext,
        {
          ...attrs,
          'data-slot': 'pagination-next',
          class: cn(buttonVariants({ variant: 'ghost', size: props.size }), 'gap-1 px-2.5', props.class as string),
        },
        {
          default: () => slots.default?.() ?? [h('span', { class: 'hidden sm:block' }, 'Next'), h(ChevronRightIcon)],
        },
      )
  },
})
export const PaginationEllipsis = defineComponent({
  name: 'PaginationEllipsis',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    return () =>
      h(
        RekaPaginationEllipsis,
        { ...attrs, 'data-slot': 'pagination-ellipsis', class: cn('flex size-8 items-center justify-center', props.class as string) },
        {
          default: () => slots.default?.() ?? [h(MoreHorizontalIcon, { class: 'size-4' }), h('span', { class: 'sr-only' }, 'More pages')],
        },
      )
  },
})
