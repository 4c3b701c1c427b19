import { inject, type InjectionKey, type Ref } from 'vue'

export interface CommandEntry {
  id: number
  text: Ref<string>
  group: number | null
}

export interface CommandContext {
  search: Ref<string>
  model: Ref<unknown>
  entries: Ref<CommandEntry[]>
  highlighted: Ref<number | null>
  register: (entry: CommandEntry) => void
  unregister: (id: number) => void
  isShown: (entry: CommandEntry) => boolean
  isChosen: (value: unknown) => boolean
  choose: (value: unknown) => void
}

export const commandKey: InjectionKey<CommandContext> = Symbol('command')
export const commandGroupKey: InjectionKey<number> = Symbol('commandGroup')

export function useCommand(): CommandContext {
  const ctx = inject(commandKey, null)
  if (!ctx) throw new Error('Command parts must be used within <Command>')
  return ctx
}

let seq = 0
export const nextCommandId = () => ++seq
