// The layer rules of eslint.config.js, tried on small sources placed where each folder's files live:
// what each folder may import, and the raw elements areas leave to the kit.
import { fileURLToPath } from 'node:url'
import { ESLint } from 'eslint'
import { beforeAll, describe, expect, it } from 'vitest'

const root = fileURLToPath(new URL('..', import.meta.url))
const eslint = new ESLint({ cwd: root })

async function findings(file: string, source: string): Promise<string[]> {
  const [result] = await eslint.lintText(source, { filePath: `${root}ui/${file}` })
  return result.messages.map((m) => m.ruleId ?? m.message).filter((rule) => LAYER_RULES.has(rule))
}
const LAYER_RULES = new Set(['no-restricted-imports', 'vue/no-restricted-syntax'])

const script = (line: string) => `<script setup lang="ts">\n${line}\n</script>\n<template><div /></template>\n`

describe('layer rules', () => {
  // Loading the configuration and the parsers takes a while on a busy machine: once, up front.
  beforeAll(() => findings('catalog/warm.vue', script('')), 60_000)

  const imports = 'no-restricted-imports'
  it.each([
    // areas: the core, the kit and other areas only through their barrels
    ['catalog/Page.vue', script("import { apiClient } from '@/core'"), []],
    ['catalog/Page.vue', script("import { apiClient } from '@/core/api/client'"), [imports]],
    ['catalog/page.ts', "import { Button } from '@/kit/base/button'", [imports]],
    ['catalog/page.ts', "import { useAppNav } from '@/shell'", []],
    ['catalog/page.ts', "import { registerHeaderWidget } from '@/shell/layout/shellExtensions'", []],
    ['accounts/page.ts', "import { useAttributeForm } from '@/catalog'", []],
    ['accounts/page.ts', "import { getAttributeFormApi } from '@/catalog/api'", [imports]],
    ['catalog/designer/part.ts', "import { apiClient } from '../../core/api/client'", [imports]],
    ['catalog/designer/part.ts', "import { saveAttributeResource } from '../api'", []],
    // the kit stands alone
    ['kit/components/Part.ts', "import { apiClient } from '@/core'", [imports]],
    ['kit/components/Part.ts', "import { views } from '@/catalog'", [imports]],
    ['kit/components/Part.ts', "import { cn } from '../lib/utils'", []],
    // the core never depends on an area and uses the kit's barrel
    ['core/stores/part.ts', "import { listGamesApi } from '@/catalog'", [imports]],
    ['core/stores/part.ts', "import { Button } from '@/kit/base/button'", [imports]],
    ['core/stores/part.ts', "import { Toaster } from '@/kit'", []],
    // the shell goes through its deps.ts
    ['shell/layout/Part.ts', "import { useIdentity } from '@/core'", [imports]],
    ['shell/layout/Part.ts', "import { useIdentity } from '../deps'", []],
    // the chart library only through the kit's one wrapper
    ['catalog/page.ts', "import { init } from 'echarts/core'", [imports]],
    ['core/stores/part.ts', "import * as charts from 'echarts'", [imports]],
    ['kit/components/Part.ts', "import { BarChart } from 'echarts/charts'", [imports]],
    ['kit/dashboard/echarts.ts', "import { init } from 'echarts/core'", []],
  ])('%s: %s', async (file, source, expected) => {
    expect(await findings(file, source)).toEqual(expected)
  })

  it.each([
    ['<button type="button">x</button>', ['vue/no-restricted-syntax']],
    ['<Teleport to="body"><div /></Teleport>', ['vue/no-restricted-syntax']],
    ['<Button>x</Button>', []],
  ])('area templates: %s', async (markup, expected) => {
    const source = `<script setup lang="ts">\nimport { Button } from '@/kit'\n</script>\n<template>${markup}</template>\n`
    expect(await findings('catalog/Page.vue', source)).toEqual(expected)
    // the kit builds those controls itself
    expect(await findings('kit/components/Part.vue', source.replace("from '@/kit'", "from '../base/button'"))).toEqual([])
  })
})
