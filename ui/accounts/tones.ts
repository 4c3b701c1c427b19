// Colours and icons of the inventory's status words.
import { CircleArrowUp, CircleCheck, CircleDashed, LifeBuoy, ShoppingCart } from 'lucide-vue-next'
import type { Component } from 'vue'

type Hue = 'blue' | 'green' | 'orange' | 'purple' | 'pink' | 'yellow' | 'grey'

const FLOW_HUE: Record<string, Hue> = {
  待上架: 'blue',
  已上架: 'green',
  出售中: 'orange',
  已售出: 'purple',
  售后中: 'pink',
}
const ACCOUNT_HUE: Record<string, Hue> = { 正常: 'green', 问题号: 'yellow', 作废号: 'grey' }

// Full class names, so the style compiler finds them.
const BADGE: Record<Hue, string> = {
  blue: 'bg-data-blue-soft text-data-blue-ink',
  green: 'bg-data-green-soft text-data-green-ink',
  orange: 'bg-data-orange-soft text-data-orange-ink',
  purple: 'bg-data-purple-soft text-data-purple-ink',
  pink: 'bg-data-pink-soft text-data-pink-ink',
  yellow: 'bg-data-yellow-soft text-data-yellow-ink',
  grey: 'bg-data-grey-soft text-data-grey-ink',
}
const DOT: Record<Hue, string> = {
  blue: 'bg-data-blue',
  green: 'bg-data-green',
  orange: 'bg-data-orange',
  purple: 'bg-data-purple',
  pink: 'bg-data-pink',
  yellow: 'bg-data-yellow',
  grey: 'bg-data-grey',
}
const TEXT: Record<Hue, string> = {
  blue: 'text-data-blue-ink',
  green: 'text-data-green-ink',
  orange: 'text-data-orange-ink',
  purple: 'text-data-purple-ink',
  pink: 'text-data-pink-ink',
  yellow: 'text-data-yellow-ink',
  grey: 'text-data-grey-ink',
}
const MUTED_BADGE = 'bg-muted text-muted-foreground'
const MUTED_DOT = 'bg-muted-foreground'

const FLOW_ICON: Record<string, Component> = {
  待上架: CircleArrowUp,
  已上架: CircleCheck,
  出售中: ShoppingCart,
  已售出: CircleCheck,
  售后中: LifeBuoy,
}

export function accountFlowTone(word?: string | null): string {
  const hue = word ? FLOW_HUE[word] : undefined
  return hue ? BADGE[hue] : MUTED_BADGE
}
export function accountFlowDot(word?: string | null): string {
  const hue = word ? FLOW_HUE[word] : undefined
  return hue ? DOT[hue] : MUTED_DOT
}
export function accountFlowText(word?: string | null): string {
  const hue = word ? FLOW_HUE[word] : undefined
  return hue ? TEXT[hue] : 'text-foreground'
}
export function accountFlowIcon(word?: string | null): Component {
  return (word && FLOW_ICON[word]) || CircleDashed
}
export function accountStatusTone(word?: string | null): string {
  const hue = word ? ACCOUNT_HUE[word] : undefined
  return hue ? BADGE[hue] : MUTED_BADGE
}
export function accountStatusDot(word?: string | null): string {
  const hue = word ? ACCOUNT_HUE[word] : undefined
  return hue ? DOT[hue] : MUTED_DOT
}
