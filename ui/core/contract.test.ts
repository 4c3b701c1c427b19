import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
// @ts-expect-error plain script without type declarations
import { renderAll } from '../../tools/contract/generate.mjs'

describe('shared vocabulary', () => {
  it('the generated C++ and TypeScript files match contract/*.json', () => {
    const files = (renderAll as () => Record<string, string>)()
    for (const [path, text] of Object.entries(files)) expect(readFileSync(path, 'utf8'), path).toBe(text)
  })
})
