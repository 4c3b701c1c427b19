import { computed, defineComponent, h as vueH, inject, provide, toValue, type InjectionKey, type PropType, type VNode } from 'vue'
import { ErrorMessage, Field, FieldContextKey, useFieldError, useIsFieldDirty, useIsFieldTouched, useIsFieldValid } from 'vee-validate'
import { Slot, useId } from 'reka-ui'
import { cn } from '../lib/utils'
import { Label } from './controls'

const h = vueH as (...args: any[]) => VNode
const classProp = { type: null as unknown as PropType<any>, default: undefined }

export const FORM_ITEM_INJECTION_KEY: InjectionKey<string> = Symbol('formItem')

/** Form rows over the validation library: the field's name, state and ids. */
export function useFormField() {
  const fieldContext = inject(FieldContextKey, undefined)
  const id = inject(FORM_ITEM_INJECTION_KEY, '')
  if (!fieldContext) throw new Error('useFormField should be used within <FormField>')
  const { name } = fieldContext
  return {
    id,
    name,
    formItemId: `${id}-form-item`,
    formDescriptionId: `${id}-form-item-description`,
    formMessageId: `${id}-form-item-message`,
    valid: useIsFieldValid(name),
    isDirty: useIsFieldDirty(name),
    isTouched: useIsFieldTouched(name),
    error: useFieldError(name),
  }
}

export const FormField = Field

export const FormItem = defineComponent({
  name: 'FormItem',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    provide(FORM_ITEM_INJECTION_KEY, useId())
    return () => h('div', { ...attrs, 'data-slot': 'form-item', class: cn('grid gap-2', props.class) }, slots.default?.())
  },
})

export const FormLabel = defineComponent({
  name: 'FormLabel',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    const f = useFormField()
    return () =>
      h(
        Label,
        {
          ...attrs,
          for: f.formItemId,
          'data-slot': 'form-label',
          'data-error': !!f.error.value || undefined,
          class: cn('data-[error=true]:text-destructive', f.error.value && 'text-destructive', props.class),
        },
        slots,
      )
  },
})

export const FormControl = defineComponent({
  name: 'FormControl',
  setup(_, { slots }) {
    const f = useFormField()
    const describedBy = computed(() => (f.error.value ? `${f.formDescriptionId} ${f.formMessageId}` : f.formDescriptionId))
    return () =>
      h(
        Slot,
        { id: f.formItemId, 'data-slot': 'form-control', 'aria-describedby': describedBy.value, 'aria-invalid': !!f.error.value },
        slots,
      )
  },
})

export const FormDescription = defineComponent({
  name: 'FormDescription',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs, slots }) {
    const f = useFormField()
    return () =>
      h(
        'p',
        { ...attrs, id: f.formDescriptionId, 'data-slot': 'form-description', class: cn('text-sm text-muted-foreground', props.class) },
        slots.default?.(),
      )
  },
})

export const FormMessage = defineComponent({
  name: 'FormMessage',
  inheritAttrs: false,
  props: { class: classProp },
  setup(props, { attrs }) {
    const f = useFormField()
    return () =>
      h(ErrorMessage, {
        ...attrs,
        id: f.formMessageId,
        as: 'p',
        name: toValue(f.name),
        'data-slot': 'form-message',
        class: cn('text-sm text-destructive', props.class),
      })
  },
})
