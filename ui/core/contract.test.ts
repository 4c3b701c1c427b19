import { readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
// @ts-expect-error plain script without type declarations
import { renderAll } from '../../tools/contract/generate.mjs'
import { PLATFORM_PERMISSION_KEYS, TENANT_PERMISSION_KEYS } from './contract.gen'
import { menuEntries, settingsHubs, viewPolicies } from './nav/menus'
import { staticRoutes } from './nav/routes'
import type { RouteRecordRaw } from 'vue-router'

function routeViewKeys(routes: readonly RouteRecordRaw[]): string[] {
  return routes.flatMap((r) => [String(r.meta?.viewKey ?? r.name ?? ''), ...routeViewKeys(r.children ?? [])])
}

describe('shared vocabulary', () => {
  it('the generated C++ and TypeScript files match contract/*.json', () => {
    const files = (renderAll as () => Record<string, string>)()
    for (const [path, text] of Object.entries(files)) expect(readFileSync(path, 'utf8'), path).toBe(text)
  })

  it('every view policy asks for a key of its own workspace', () => {
    const tenant = new Set<string>(TENANT_PERMISSION_KEYS)
    const platform = new Set<string>(PLATFORM_PERMISSION_KEYS)
    const strays: string[] = []
    for (const [view, policy] of Object.entries(viewPolicies)) {
      if (policy.tenantPermission && !tenant.has(policy.tenantPermission)) strays.push(`${view}: ${policy.tenantPermission}`)
      if (policy.platformPermission && !platform.has(policy.platformPermission)) strays.push(`${view}: ${policy.platformPermission}`)
    }
    expect(strays).toEqual([])
  })

  it('every view policy guards a page that can be reached', () => {
    const reachable = new Set<string>([
      ...menuEntries.map((m) => m.component),
      ...settingsHubs.flatMap((h) => h.tabs.map((t) => t.page)),
      ...routeViewKeys(staticRoutes()),
    ])
    expect(Object.keys(viewPolicies).filter((view) => !reachable.has(view))).toEqual([])
  })
})
