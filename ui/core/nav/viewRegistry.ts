// Pages by view key, from the declarations of every area (`ui/<area>/views.ts`, see declare.ts)
// and the core's table of planned pages. A key without a loader opens a neutral placeholder page
// with its title. A page that the first paint waits for (the sign-in page) is given as the
// component itself, so that it comes with the entry.
import { defineComponent, h, markRaw, type Component } from 'vue'
import PlaceholderView from '../components/PlaceholderView.vue'
import type { AreaModule, AreaView, ViewDeclaration } from './declare'
import { plannedViews } from './plannedViews'

export type { AreaView, ViewLoader } from './declare'

const areaModules = import.meta.glob<AreaModule>('../../*/views.ts', { eager: true })

/** The union of the declarations; an area's row wins over a planned row with the same key. */
export function collectDeclarations(modules: readonly AreaModule[], planned: readonly ViewDeclaration[] = []): ViewDeclaration[] {
  const byKey = new Map<string, ViewDeclaration>()
  for (const mod of modules) {
    for (const view of mod.views ?? []) {
      if (byKey.has(view.key)) throw new Error(`页面标识重复：${view.key}`)
      byKey.set(view.key, view)
    }
  }
  for (const view of planned) if (!byKey.has(view.key)) byKey.set(view.key, view)
  return [...byKey.values()]
}

const modules = Object.values(areaModules)

/** Every page known to the interface. */
export const viewDeclarations: readonly ViewDeclaration[] = collectDeclarations(modules, plannedViews)

const areaViews: Record<string, AreaView> = {}
/** Page titles by view key. */
export const viewTitles: Record<string, string> = {}
for (const view of viewDeclarations) {
  viewTitles[view.key] = view.title
  if (view.load) areaViews[view.key] = view.load
}

/** Header widgets declared by the areas, by place (the signed-in frame shows them). */
export function areaHeaderWidgets(): Record<string, Component> {
  const out: Record<string, Component> = {}
  for (const mod of modules) for (const [place, c] of Object.entries(mod.headerWidgets ?? {})) out[place] = markRaw(c)
  return out
}

/** The control an area declares for "image" form fields, if any. */
export function areaImageField(): Component | undefined {
  return modules.find((m) => m.imageField)?.imageField
}

/** Whether an area provides a real page for the key. */
export function hasAreaView(key: string): boolean {
  return key in areaViews
}

const placeholderCache = new Map<string, Component>()

function placeholderFor(key: string): Component {
  let component = placeholderCache.get(key)
  if (!component) {
    const title = viewTitles[key] ?? key
    component = defineComponent({
      name: `Placeholder_${key.replace(/[^a-zA-Z0-9]/g, '_')}`,
      render: () => h(PlaceholderView, { title }),
    })
    placeholderCache.set(key, component)
  }
  return component
}

/** The route component for the view key: the area's loader or component, else a placeholder. */
export function viewComponent(key: string): Component | (() => Promise<unknown>) {
  return areaViews[key] ?? placeholderFor(key)
}

/** Every key has a page (the placeholder stands in until an area provides one). */
export const viewRegistry = new Proxy({} as Record<string, Component | (() => Promise<unknown>)>, {
  get: (_t, key) => (typeof key === 'string' ? viewComponent(key) : undefined),
  has: (_t, key) => typeof key === 'string',
})

/** Adds views at run time (tests). */
export function registerViews(views: Record<string, AreaView>) {
  Object.assign(areaViews, views)
}
