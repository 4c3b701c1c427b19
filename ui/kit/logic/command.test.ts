import { describe, expect, it } from 'vitest'
import { commandMatches, optionDisplayText } from './command'

describe('command filtering', () => {
  it('contains, ignoring case and accents', () => {
    expect(commandMatches('Crème Brûlée', 'BRU')).toBe(true)
    expect(commandMatches('apple', 'A')).toBe(true)
    expect(commandMatches('apple', 'x')).toBe(false)
    expect(commandMatches('anything', '')).toBe(true)
  })
  it('option display text', () => {
    const options = [
      { label: '一', value: 1 },
      { label: '二', value: 2 },
    ]
    expect(optionDisplayText(options, 3)).toBe('3')
    expect(optionDisplayText(options, [1, 2])).toBe('一、二')
    expect(optionDisplayText(options, null)).toBe('')
  })
})
