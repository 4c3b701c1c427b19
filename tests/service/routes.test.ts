// The interface and the service speak about the same routes and the same permission keys: every
// path the interface calls has a route, and every key a route asks for is in the vocabulary.
import { execFileSync } from 'node:child_process'
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { join, relative, resolve } from 'node:path'
import { describe, expect, it } from 'vitest'

const root = resolve(__dirname, '../..')
const bin = process.env.ORV_SERVICE_BIN ?? join(root, 'build/bin/orv-service')

interface Route {
  method: string
  pattern: string
  permissions: string[]
  flags: string[]
}

const routes: Route[] = JSON.parse(execFileSync(bin, ['--routes'], { encoding: 'utf8' }))

function sourceFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sourceFiles(path)
    return /\.(ts|vue)$/.test(name) && !/\.test\.ts$|\.gen\.ts$/.test(name) ? [path] : []
  })
}

// Paths as the interface writes them: string or template literals beginning with "/" in files that
// call the service. A template's `${…}` stands for one path segment.
export function interfacePaths(source: string): string[] {
  if (!/apiClient\.|postEncrypted|patchEncrypted/.test(source)) return []
  const found: string[] = []
  for (const m of source.matchAll(/(['`])(\/[a-z][^'`\s?]*)\1/g)) {
    const path = m[2].replace(/\$\{[^}]*\}/g, '{}')
    // '/api/v1' is the base, a path ending in '/' a prefix test
    if (path !== '/api/v1' && !path.endsWith('/')) found.push(path)
  }
  return found
}

function matches(pattern: string, path: string): boolean {
  const want = pattern.split('/')
  const got = path.split('/')
  return want.length === got.length && want.every((seg, i) => seg.startsWith('{') || got[i] === '{}' || seg === got[i])
}

describe('interface and service agree', () => {
  it('has a route for every path the interface calls', () => {
    const missing: string[] = []
    for (const file of sourceFiles(join(root, 'ui'))) {
      for (const path of interfacePaths(readFileSync(file, 'utf8'))) {
        if (!routes.some((r) => matches(r.pattern, path))) missing.push(`${relative(root, file)}: ${path}`)
      }
    }
    expect(missing).toEqual([])
  })

  it('finds interface paths the way they are written', () => {
    const source =
      "apiClient.get(`/games/${encodeURIComponent(id)}/attribute-form`); post('/games', body); x('/api/v1'); p.startsWith('/auth/')"
    expect(interfacePaths(source)).toEqual(['/games/{}/attribute-form', '/games'])
    expect(interfacePaths("const path = '/settings/dictionaries'")).toEqual([])
  })

  it('asks only for permission keys of the vocabulary', () => {
    const vocabulary = new Set<string>(
      JSON.parse(readFileSync(join(root, 'contract/permissions.json'), 'utf8')).keys.map((k: { key: string }) => k.key),
    )
    const unknown = routes.flatMap((r) => r.permissions.filter((k) => !vocabulary.has(k)).map((k) => `${r.method} ${r.pattern}: ${k}`))
    expect(unknown).toEqual([])
  })
})
