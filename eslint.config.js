// Lint rules of the interface: correctness rules of JavaScript, TypeScript and Vue, and the
// layer rules of ui/ (see ui/core/README.md and ui/kit/README.md). Formatting is Prettier's
// (.prettierrc.json); the rules that would fight it are switched off at the end.
import { readdirSync } from 'node:fs'
import { defineConfig } from 'eslint/config'
import js from '@eslint/js'
import tseslint from 'typescript-eslint'
import pluginVue from 'eslint-plugin-vue'
import prettier from 'eslint-config-prettier'
import globals from 'globals'

// Every folder of ui/ other than these is a business area (accounts, catalog, ...), so a new
// area is covered by the rules below as soon as its folder exists.
const FRAMEWORK = new Set(['core', 'kit', 'shell', 'public'])
const folders = readdirSync(new URL('./ui', import.meta.url), { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .map((d) => d.name)
const areas = folders.filter((name) => !FRAMEWORK.has(name))
const alternation = (names) => names.join('|')

// A relative path that climbs out of its folder into another top-level folder of ui/.
const climbsInto = (names) => `^(\\.\\./)+(${alternation(names)})(/|$)`

const coreInternals = {
  group: ['@/core/*'],
  message: 'Import the core through its barrel: `@/core`.',
}
const kitInternals = {
  regex: '^@/kit/(?!styles/)',
  message: 'Import the kit through its barrel: `@/kit`.',
}
// The shell's extension registry is the one module reached directly: it is small, and the
// sign-in page must not carry the rest of the shell.
// The charting library is large: one wrapper in the kit loads it on demand, so pages that draw
// no chart (the sign-in page above all) never carry it.
const chartLibrary = {
  regex: '^(echarts|zrender)(/|$)',
  message: 'Charts go through the kit (`WorkbenchChart`); only ui/kit/dashboard/echarts.ts imports the library.',
}
const areaInternals = {
  regex: `^@/(?:(?:${alternation(areas)})/|shell/(?!layout/shellExtensions$))`,
  message: 'Another area is used through its barrel (`@/<area>`), never its files.',
}

export default defineConfig(
  {
    ignores: ['dist/**', 'build/**', 'build-*/**', 'node_modules/**', 'test-results/**', 'var/**'],
  },
  {
    files: ['ui/**/*.{ts,vue,js,mjs}'],
    extends: [js.configs.recommended, tseslint.configs.recommended, pluginVue.configs['flat/essential']],
    languageOptions: {
      globals: { ...globals.browser },
      parserOptions: { parser: tseslint.parser, extraFileExtensions: ['.vue'] },
    },
    rules: {
      // The kit's wrappers over headless components pass attributes through untyped on purpose.
      '@typescript-eslint/no-explicit-any': 'off',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrors: 'none' }],
      // Unused expressions are short-circuit handlers in templates (`open && (x = 1)`).
      '@typescript-eslint/no-unused-expressions': ['error', { allowShortCircuit: true, allowTernary: true }],
      // Page components are named by their view key and file, and single words are fine (`App`).
      'vue/multi-word-component-names': 'off',
      // The kit's controls are called Button, Input, Switch, ... on purpose.
      'vue/no-reserved-component-names': 'off',
      // TypeScript resolves names (DOM and library types included).
      'no-undef': 'off',
    },
  },
  {
    files: ['ui/**/*.test.ts', 'ui/**/tests/**/*.ts'],
    languageOptions: { globals: { ...globals.node } },
  },

  // ---- layers --------------------------------------------------------------------------------
  {
    // Business areas use the core and the kit only through their barrels, and other areas only
    // through theirs.
    files: areas.map((area) => `ui/${area}/**/*.{ts,vue}`),
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            coreInternals,
            kitInternals,
            areaInternals,
            chartLibrary,
            {
              regex: climbsInto(['core', 'kit', 'shell', ...areas]),
              message: 'Reach other folders of ui/ through `@/core`, `@/kit` or `@/<area>`.',
            },
          ],
        },
      ],
    },
  },
  {
    // Areas build their pages from the kit: its Button (one focus ring, sizes, variants) and its
    // Dialog (focus trap, Escape, stacking with confirmations) instead of hand-rolled ones.
    files: areas.map((area) => `ui/${area}/**/*.vue`),
    rules: {
      'vue/no-restricted-syntax': [
        'error',
        { selector: "VElement[rawName='button']", message: 'Use `Button` from `@/kit` instead of a raw <button>.' },
        { selector: 'VElement[rawName=/^[Tt]eleport$/]', message: "Use the kit's `Dialog` (or another kit overlay) instead of Teleport." },
      ],
    },
  },
  {
    // The shell takes everything from the core and the kit through its one seam, deps.ts, which
    // its tests replace.
    files: ['ui/shell/**/*.{ts,vue}'],
    ignores: ['ui/shell/deps.ts', 'ui/shell/**/*.test.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: [
            { name: '@/core', message: 'The shell imports the core through ui/shell/deps.ts.' },
            { name: '@/kit', message: 'The shell imports the kit through ui/shell/deps.ts.' },
          ],
          patterns: [
            coreInternals,
            kitInternals,
            { regex: `^@/(${alternation(areas)})(/|$)`, message: 'The shell does not depend on business areas.' },
            chartLibrary,
            { regex: climbsInto(['core', 'kit', ...areas]), message: 'The shell imports the core and the kit through deps.ts.' },
          ],
        },
      ],
    },
  },
  {
    // The kit stands alone: the core hands its services over at start-up (configureKit).
    files: ['ui/kit/**/*.{ts,vue}'],
    ignores: ['ui/kit/dashboard/echarts.ts'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          paths: [{ name: '@/core', message: 'The kit does not import the core; take services through configureKit.' }],
          patterns: [
            coreInternals,
            { regex: `^@/(${alternation([...areas, 'shell'])})(/|$)`, message: 'The kit does not import areas or the shell.' },
            { regex: climbsInto(['core', 'shell', ...areas]), message: 'The kit does not import the core, the shell or areas.' },
            chartLibrary,
          ],
        },
      ],
    },
  },
  {
    // The core serves the areas and never depends on one; it uses the kit through its barrel.
    files: ['ui/core/**/*.{ts,vue}'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            kitInternals,
            { regex: `^@/(${alternation([...areas, 'shell'])})(/|$)`, message: 'The core does not import areas or the shell.' },
            { regex: climbsInto(['shell', ...areas]), message: 'The core does not import areas or the shell.' },
            chartLibrary,
          ],
        },
      ],
    },
  },

  prettier,
)
