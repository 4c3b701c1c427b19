import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
// @ts-expect-error plain script without type declarations
import { OUTPUT, render } from '../../tools/pinyin/generate-initials.mjs'

describe('service pinyin table', () => {
  it('matches what the interface pinyin library gives today', () => {
    expect(readFileSync(OUTPUT as string, 'utf8')).toBe((render as () => string)())
  })
})
