// Pages that no area provides yet: each opens the placeholder page with its title. When an area
// builds one, it moves the row into its own `views.ts` and adds `load`. Every page of the menus is
// built today, so the list is empty.
import type { ViewDeclaration } from './declare'

export const plannedViews: readonly ViewDeclaration[] = []
