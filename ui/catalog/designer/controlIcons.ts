import {
  Calendar,
  CheckSquare,
  CircleDot,
  Hash,
  Image,
  ListChecks,
  ListTodo,
  AlignLeft,
  SquareChevronDown,
  ToggleLeft,
  Type,
  Folder,
  type LucideIcon,
} from 'lucide-vue-next'
import type { AttributeControlType } from '../types'

export const CONTROL_ICONS: Record<AttributeControlType, LucideIcon> = {
  text: Type,
  textarea: AlignLeft,
  number: Hash,
  select: SquareChevronDown,
  multi_select: ListChecks,
  radio: CircleDot,
  switch: ToggleLeft,
  checkbox: CheckSquare,
  checkbox_group: ListTodo,
  datetime: Calendar,
  image: Image,
}

export const GROUP_ICON = Folder

export const ATTRIBUTE_PALETTE_GROUPS: { title: string; controls: AttributeControlType[] }[] = [
  { title: '输入组件', controls: ['text', 'textarea', 'number', 'datetime', 'image'] },
  { title: '选择组件', controls: ['select', 'multi_select', 'radio', 'switch'] },
]
